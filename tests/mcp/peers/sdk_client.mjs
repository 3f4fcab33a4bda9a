// The official MCP TypeScript SDK client against the pet's endpoint, over Streamable HTTP.
// Usage: node sdk_client.mjs URL
// Prints "tools N", then "waiting TEXT" once the pet asks for approval, then "accepted TEXT".
// The caller approves the client when it reads "waiting"; this script retries until accepted.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2]);
const client = new Client({ name: "sdk-peer", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(url);
await client.connect(transport);
if (!transport.sessionId?.startsWith("pet-")) throw new Error(`unexpected session ${transport.sessionId}`);

const { tools } = await client.listTools();
console.log(`tools ${tools.map((tool) => tool.name).join(",")}`);

const call = () => client.callTool({ name: "pet_notify", arguments: { title: "来自 SDK", level: "success" } });
let result = await call();
if (!result.isError) throw new Error("the first call of a new client was accepted");
console.log(`waiting ${result.content[0].text}`);

const deadline = Date.now() + 20000;
while (result.isError && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    result = await call();
}
if (result.isError) throw new Error(`still refused: ${result.content[0].text}`);
console.log(`accepted ${result.content[0].text}`);
await transport.terminateSession();
await client.close();
