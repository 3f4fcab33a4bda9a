// mcp-remote, as the connectors configure it, proxying stdio to the pet's endpoint.
// Usage: node remote_client.mjs URL
// Prints "said TEXT" with the result of one pet_say call through the proxy.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(import.meta.url);
const proxy = path.join(path.dirname(require.resolve("mcp-remote/package.json")), "dist", "proxy.js");
const transport = new StdioClientTransport({ command: process.execPath, args: [proxy, process.argv[2]], stderr: "pipe" });
let log = "";
transport.stderr?.on("data", (chunk) => (log += chunk));
const client = new Client({ name: "remote-peer", version: "1.0.0" });
try {
    await client.connect(transport);
    const result = await client.callTool({ name: "pet_say", arguments: { text: "经过 mcp-remote", emotion: "happy" } });
    if (result.isError) throw new Error(result.content[0].text);
    console.log(`said ${result.content[0].text}`);
} catch (error) {
    console.error(log);
    throw error;
} finally {
    await client.close();
}
