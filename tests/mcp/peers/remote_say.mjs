// One pet_say call through the installed mcp-remote proxy, started with `args` and `env` as a
// client would start it. Prints "said TEXT"; on failure the proxy's standard error goes first.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";
import { createRequire } from "node:module";
import path from "node:path";

export async function sayThroughRemote({ args, env = {}, clientName, text }) {
    const require = createRequire(import.meta.url);
    const proxy = path.join(path.dirname(require.resolve("mcp-remote/package.json")), "dist", "proxy.js");
    const transport = new StdioClientTransport({
        command: process.execPath,
        args: [proxy, ...args],
        env: { ...getDefaultEnvironment(), ...env },
        stderr: "pipe",
    });
    let log = "";
    transport.stderr?.on("data", (chunk) => (log += chunk));
    const client = new Client({ name: clientName, version: "1.0.0" });
    try {
        await client.connect(transport);
        const result = await client.callTool({ name: "pet_say", arguments: { text, emotion: "happy" } });
        if (result.isError) throw new Error(result.content[0].text);
        console.log(`said ${result.content[0].text}`);
    } catch (error) {
        console.error(log);
        throw error;
    } finally {
        await client.close();
    }
}
