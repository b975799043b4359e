#!/usr/bin/env python3
# The floor for the MCP benchmark: a bare JSON-RPC loop over stdio that answers initialize, ping,
# tools/list and a trivial tools/call (echo), and nothing else.
import json
import sys

TOOL = {"name": "echo", "description": "Returns its text",
        "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]},
        "outputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}}


def answer(msg):
    method = msg.get("method")
    if method == "initialize":
        return {"protocolVersion": msg["params"].get("protocolVersion", "2025-11-25"),
                "capabilities": {"tools": {}}, "serverInfo": {"name": "bare", "version": "1"}}
    if method == "ping":
        return {}
    if method == "tools/list":
        return {"tools": [TOOL]}
    if method == "tools/call":
        out = {"text": msg["params"]["arguments"]["text"]}
        return {"content": [{"type": "text", "text": json.dumps(out)}], "structuredContent": out}
    return None


out = sys.stdout.buffer
for line in sys.stdin.buffer:
    msg = json.loads(line)
    if "id" not in msg or "method" not in msg:
        continue
    result = answer(msg)
    reply = {"jsonrpc": "2.0", "id": msg["id"]}
    if result is None:
        reply["error"] = {"code": -32601, "message": "method not found"}
    else:
        reply["result"] = result
    out.write(json.dumps(reply).encode() + b"\n")
    out.flush()
