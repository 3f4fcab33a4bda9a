// A stdio MCP entry as a client config holds it ({command: "npx", args: ["-y", "mcp-remote", ...],
// env}), run the way the client runs it, with the installed mcp-remote standing in for npx.
// Usage: node entry_client.mjs ENTRY_JSON
// Prints "said TEXT" with the result of one pet_say call through the bridge.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";
import { createRequire } from "node:module";
import path from "node:path";

const entry = JSON.parse(process.argv[2]);
const bridge = entry.args.indexOf("mcp-remote");
if (entry.command !== "npx" || bridge < 0) throw new Error(`not an mcp-remote entry: ${process.argv[2]}`);
const require = createRequire(import.meta.url);
const proxy = path.join(path.dirname(require.resolve("mcp-remote/package.json")), "dist", "proxy.js");
const transport = new StdioClientTransport({
    command: process.execPath,
    args: [proxy, ...entry.args.slice(bridge + 1)],
    env: { ...getDefaultEnvironment(), ...(entry.env ?? {}) },
    stderr: "pipe",
});
let log = "";
transport.stderr?.on("data", (chunk) => (log += chunk));
const client = new Client({ name: "entry-peer", version: "1.0.0" });
try {
    await client.connect(transport);
    const result = await client.callTool({ name: "pet_say", arguments: { text: "带着口令", emotion: "happy" } });
    if (result.isError) throw new Error(result.content[0].text);
    console.log(`said ${result.content[0].text}`);
} catch (error) {
    console.error(log);
    throw error;
} finally {
    await client.close();
}
