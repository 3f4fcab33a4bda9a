// A stdio MCP entry as a client config holds it ({command: "npx", args: ["-y", "mcp-remote", ...],
// env}), run the way the client runs it, with the installed mcp-remote standing in for npx.
// Usage: node entry_client.mjs ENTRY_JSON
// Prints "said TEXT" with the result of one pet_say call through the bridge.
import { sayThroughRemote } from "./remote_say.mjs";

const entry = JSON.parse(process.argv[2]);
const bridge = entry.args.indexOf("mcp-remote");
if (entry.command !== "npx" || bridge < 0) throw new Error(`not an mcp-remote entry: ${process.argv[2]}`);
await sayThroughRemote({ args: entry.args.slice(bridge + 1), env: entry.env ?? {}, clientName: "entry-peer", text: "带着口令" });
