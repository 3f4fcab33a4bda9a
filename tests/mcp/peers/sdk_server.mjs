// A small MCP server built with the official TypeScript SDK (McpServer, Streamable HTTP with JSON
// replies, one transport per session), offering the pet's eight tool names. The benchmark runs
// it beside the pet's own endpoint. Usage: node sdk_server.mjs PORT_FILE
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { randomUUID } from "node:crypto";
import { writeFileSync } from "node:fs";
import http from "node:http";
import { z } from "zod";

const state = { mood: 0.8, energy: 0.8, emotion: "idle", dozing: false, level: 1 };

function newServer() {
    const server = new McpServer({ name: "quillmoss", version: "0.6.3" });
    const ok = async () => ({ content: [{ type: "text", text: "ok" }] });
    server.tool("pet_say", { text: z.string(), emotion: z.string().optional() }, ok);
    server.tool("pet_emote", { emotion: z.string(), intensity: z.number().optional() }, ok);
    server.tool("pet_act", { action: z.string() }, ok);
    server.tool("pet_notify", { title: z.string(), body: z.string().optional(), level: z.string().optional() }, ok);
    server.tool("pet_task_progress", { task_id: z.string(), status: z.string(), title: z.string().optional(),
        progress: z.number().optional(), detail: z.string().optional(), tokens: z.union([z.number(), z.string()]).optional() }, ok);
    server.tool("pet_usage", { tokens: z.number() }, ok);
    server.tool("pet_memory_store", { content: z.string() }, async () => ({ content: [{ type: "text", text: "已记住" }] }));
    server.tool("pet_state", async () => ({ content: [{ type: "text", text: JSON.stringify(state) }] }));
    return server;
}

const transports = new Map();

async function readBody(request) {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

const httpServer = http.createServer(async (request, response) => {
    try {
        if (new URL(request.url, "http://127.0.0.1").pathname !== "/mcp" || request.method !== "POST") {
            response.writeHead(405).end("POST only");
            return;
        }
        const body = await readBody(request);
        const session = request.headers["mcp-session-id"];
        let transport = session ? transports.get(session) : undefined;
        if (!transport) {
            transport = new StreamableHTTPServerTransport({
                sessionIdGenerator: () => randomUUID(),
                enableJsonResponse: true,
                onsessioninitialized: (id) => transports.set(id, transport),
            });
            await newServer().connect(transport);
        }
        await transport.handleRequest(request, response, body);
    } catch (error) {
        response.writeHead(500).end(String(error));
    }
});
httpServer.keepAliveTimeout = 60000;
httpServer.listen(0, "127.0.0.1", () => writeFileSync(process.argv[2], `${httpServer.address().port}\n`));
