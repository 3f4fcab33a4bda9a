// The pet's eight tools served the way the official TypeScript SDK documents a stateful Streamable
// HTTP server: one Express app from createMcpExpressApp (Host check, JSON body parser), a McpServer
// and a transport per session kept in a map by session id, JSON replies (enableJsonResponse) for
// clients that accept them, DELETE ending a session. The benchmark runs it beside the pet's own
// endpoint; the example's per-request console logging is left out, as the pet logs nothing per
// request either.
// Usage: node sdk_server.mjs PORT_FILE
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { createMcpExpressApp } from "@modelcontextprotocol/sdk/server/express.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";
import { randomUUID } from "node:crypto";
import { writeFileSync } from "node:fs";
import * as z from "zod";

const state = { mood: 0.8, energy: 0.8, emotion: "idle", dozing: false, level: 1 };

function getServer() {
    const server = new McpServer({ name: "quillmoss", version: "0.6.3" });
    const ok = async () => ({ content: [{ type: "text", text: "ok" }] });
    const tool = (name, description, inputSchema, callback = ok) =>
        server.registerTool(name, { description, inputSchema }, callback);
    tool("pet_say", "让宠物说话", { text: z.string(), emotion: z.string().optional() });
    tool("pet_emote", "设置宠物情绪", { emotion: z.string(), intensity: z.number().optional() });
    tool("pet_act", "让宠物做动作", { action: z.string() });
    tool("pet_notify", "通知", { title: z.string(), body: z.string().optional(), level: z.string().optional() });
    tool("pet_task_progress", "任务进度", {
        task_id: z.string(),
        status: z.string(),
        title: z.string().optional(),
        progress: z.number().optional(),
        detail: z.string().optional(),
        tokens: z.union([z.number(), z.string()]).optional(),
    });
    tool("pet_usage", "用量", { tokens: z.number() });
    tool("pet_memory_store", "记住", { content: z.string() }, async () => ({
        content: [{ type: "text", text: "已记住" }],
    }));
    tool("pet_state", "读取宠物当前状态", {}, async () => ({
        content: [{ type: "text", text: JSON.stringify(state) }],
    }));
    return server;
}

const app = createMcpExpressApp();
const transports = new Map();

app.post("/mcp", async (req, res) => {
    try {
        const sessionId = req.headers["mcp-session-id"];
        const transport = sessionId ? transports.get(sessionId) : undefined;
        if (transport) {
            await transport.handleRequest(req, res, req.body);
            return;
        }
        if (sessionId) {
            res.status(404).json({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null });
            return;
        }
        if (!isInitializeRequest(req.body)) {
            res.status(400).json({
                jsonrpc: "2.0",
                error: { code: -32000, message: "Bad Request: No valid session ID provided" },
                id: null,
            });
            return;
        }
        const created = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            enableJsonResponse: true,
            onsessioninitialized: (id) => transports.set(id, created),
        });
        created.onclose = () => {
            if (created.sessionId)
                transports.delete(created.sessionId);
        };
        await getServer().connect(created);
        await created.handleRequest(req, res, req.body);
    } catch (error) {
        if (!res.headersSent)
            res.status(500).json({ jsonrpc: "2.0", error: { code: -32603, message: String(error) }, id: null });
    }
});

// Ending a session, as the SDK's stateful example does: the transport answers and closes it.
app.delete("/mcp", async (req, res) => {
    const transport = transports.get(req.headers["mcp-session-id"]);
    if (!transport) {
        res.status(404).json({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null });
        return;
    }
    try {
        await transport.handleRequest(req, res);
    } catch (error) {
        if (!res.headersSent)
            res.status(500).send(String(error));
    }
});

const listener = app.listen(0, "127.0.0.1", () => writeFileSync(process.argv[2], `${listener.address().port}\n`));
