// mcp-remote, as the connectors configure it, proxying stdio to the pet's endpoint.
// Usage: node remote_client.mjs URL
// Prints "said TEXT" with the result of one pet_say call through the proxy.
import { sayThroughRemote } from "./remote_say.mjs";

await sayThroughRemote({ args: [process.argv[2]], clientName: "remote-peer", text: "经过 mcp-remote" });
