// The official MCP TypeScript client drives the protocol library's demo server (mcp_test_server)
// over real pipes. MCP_TEST_SERVER names the server binary.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema, LoggingMessageNotificationSchema } from '@modelcontextprotocol/sdk/types.js';

const serverPath = process.env.MCP_TEST_SERVER;
assert.ok(serverPath, 'MCP_TEST_SERVER must name the mcp_test_server binary');

// Sanitizer builds are slow: every wait below is generous.
const LONG = { timeout: 120_000 };

// Starts the server and connects a client; `seen` and `sent` record every message each way.
async function connect({ capabilities = {}, elicit, keepAliveMs, env: extraEnv = {} } = {}) {
  const env = { ...process.env, ...extraEnv };
  if (keepAliveMs) env.MCP_TEST_KEEPALIVE_MS = String(keepAliveMs);
  const transport = new StdioClientTransport({ command: serverPath, args: [], env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'quenra-e2e', version: '1.0.0' }, { capabilities });
  if (elicit) client.setRequestHandler(ElicitRequestSchema, elicit);
  const seen = [];
  const sent = [];
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  await client.connect(transport);
  const onmessage = transport.onmessage;
  transport.onmessage = (message, extra) => {
    seen.push(message);
    onmessage(message, extra);
  };
  return { client, transport, seen, sent, stderr: () => stderr };
}

function structured(result) {
  assert.equal(result.isError, undefined, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result.structuredContent;
}

function errorText(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.structuredContent, undefined);
  return result.content[0].text;
}

test('handshake announces the server, its capabilities and instructions', async () => {
  const { client } = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'mcp-test-server', title: 'MCP Test Server', version: '1.0.0' });
    const caps = client.getServerCapabilities();
    assert.deepEqual(caps.tools, {});
    assert.deepEqual(caps.logging, {});
    assert.equal(client.getInstructions(), 'Demo tools for testing the protocol library.');
    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
  }
});

test('tools/list gives every tool sorted by name with schemas and annotations', async () => {
  const { client } = await connect();
  try {
    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    const names = tools.map((t) => t.name);
    assert.deepEqual(names, [...names].sort());
    const demo = names.filter((n) => !n.startsWith('test_') && n !== 'json_schema_2020_12_tool');
    assert.deepEqual(demo, ['add', 'big', 'confirm', 'echo', 'fail', 'log', 'meet', 'progress', 'slow']);
    const echo = tools.find((t) => t.name === 'echo');
    assert.equal(echo.title, 'Echo');
    assert.deepEqual(echo.annotations, { readOnlyHint: true, openWorldHint: false });
    assert.equal(echo.inputSchema.additionalProperties, false);
    assert.deepEqual(echo.inputSchema.required, ['text']);
    for (const t of tools.filter((t) => demo.includes(t.name) && t.name !== 'big')) {
      assert.equal(t.outputSchema.type, 'object', t.name);
    }
    assert.equal(tools.find((t) => t.name === 'add').annotations, undefined);
  } finally {
    await client.close();
  }
});

test('tool calls give structured output checked against the output schema', async () => {
  const { client } = await connect();
  try {
    assert.deepEqual(structured(await client.callTool({ name: 'echo', arguments: { text: 'héllo "x"\n' } })), {
      text: 'héllo "x"\n',
    });
    assert.deepEqual(structured(await client.callTool({ name: 'add', arguments: { a: 2, b: 40 } })), { sum: 42 });
    assert.equal(
      errorText(await client.callTool({ name: 'add', arguments: { a: 2, b: 2000000 } })),
      'validating "arguments": /b: maximum: 2000000 exceeds 1000000',
    );
    assert.equal(
      errorText(await client.callTool({ name: 'echo', arguments: { text: 'a', extra: 1 } })),
      'validating "arguments": /: additionalProperties: unexpected property "extra"',
    );
    assert.equal(errorText(await client.callTool({ name: 'fail', arguments: {} })), 'Not found: nothing here');
    await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => e.code === -32602);
  } finally {
    await client.close();
  }
});

test('progress notifications reach onprogress', async () => {
  const { client } = await connect();
  try {
    const events = [];
    const result = await client.callTool({ name: 'progress', arguments: { steps: 4 } }, undefined, {
      onprogress: (p) => events.push(p),
    });
    assert.deepEqual(structured(result), { sent: 4, had_token: true });
    assert.deepEqual(events, [1, 2, 3, 4].map((i) => ({ progress: i, total: 4, message: `step ${i}` })));
  } finally {
    await client.close();
  }
});

test('log messages arrive only after logging/setLevel, filtered by severity', async () => {
  const { client } = await connect();
  try {
    const messages = [];
    client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => messages.push(n.params));
    // Notifications of a call are written before its answer on the same pipe.
    structured(await client.callTool({ name: 'log', arguments: {} }));
    assert.deepEqual(messages, []);
    await client.setLoggingLevel('warning');
    structured(await client.callTool({ name: 'log', arguments: {} }));
    assert.deepEqual(messages, [
      { level: 'warning', logger: 'demo', data: 'a warning message' },
      { level: 'error', logger: 'demo', data: 'a error message' },
    ]);
    await client.setLoggingLevel('debug');
    messages.length = 0;
    structured(await client.callTool({ name: 'log', arguments: {} }));
    assert.deepEqual(messages.map((m) => m.level), ['debug', 'info', 'warning', 'error']);
  } finally {
    await client.close();
  }
});

test('elicitation: accept and decline through the client request handler', async () => {
  const asked = [];
  const answers = [
    { action: 'accept', content: { confirm: true } },
    { action: 'decline' },
  ];
  const { client } = await connect({
    capabilities: { elicitation: { form: {} } },
    elicit: async (request) => {
      asked.push(request.params);
      return answers[asked.length - 1];
    },
  });
  try {
    assert.deepEqual(structured(await client.callTool({ name: 'confirm', arguments: { question: 'Drop it?' } })), {
      action: 'accept',
      content: { confirm: true },
    });
    assert.deepEqual(structured(await client.callTool({ name: 'confirm', arguments: { question: 'Really?' } })), {
      action: 'decline',
    });
    assert.deepEqual(asked.map((p) => [p.mode, p.message]), [['form', 'Drop it?'], ['form', 'Really?']]);
    assert.deepEqual(asked[0].requestedSchema.required, ['confirm']);
  } finally {
    await client.close();
  }
});

test('elicitation is not attempted when the client did not declare it', async () => {
  const { client, seen } = await connect();
  try {
    assert.equal(
      errorText(await client.callTool({ name: 'confirm', arguments: { question: 'Drop it?' } })),
      'client does not support form elicitation',
    );
    assert.equal(seen.filter((m) => m.method === 'elicitation/create').length, 0);
  } finally {
    await client.close();
  }
});

test('a cancelled call gets no response and the server stays responsive', LONG, async () => {
  const { client, seen, sent } = await connect();
  try {
    const controller = new AbortController();
    const call = client.callTool({ name: 'slow', arguments: { seconds: 60 } }, undefined, {
      signal: controller.signal,
      timeout: 120_000,
    });
    const rejected = assert.rejects(call);
    const request = await waitFor(() => sent.find((m) => m.method === 'tools/call' && m.params.name === 'slow'));
    await sleep(100);
    controller.abort('changed my mind');
    await rejected;
    const cancel = await waitFor(() => sent.find((m) => m.method === 'notifications/cancelled'));
    assert.equal(cancel.params.requestId, request.id);

    assert.deepEqual(await client.ping(), {});
    assert.deepEqual(structured(await client.callTool({ name: 'echo', arguments: { text: 'still here' } })), {
      text: 'still here',
    });
    // The cancelled handler ends at once; give a wrongly sent answer time to show up.
    await sleep(500);
    await client.ping();
    assert.equal(seen.filter((m) => m.id === request.id && !('method' in m)).length, 0);
  } finally {
    await client.close();
  }
});

test('16 calls in flight run at the same time and each gets its own answer', LONG, async () => {
  const { client } = await connect();
  try {
    // Each "meet" call returns only once all 16 of its group are running at once.
    const meets = Array.from({ length: 16 }, () =>
      client.callTool({ name: 'meet', arguments: { group: 'g16', size: 16 } }, undefined, { timeout: 60_000 }),
    );
    const echoes = Array.from({ length: 16 }, (_, i) => client.callTool({ name: 'echo', arguments: { text: `call ${i}` } }));
    const echoed = await Promise.all(echoes);
    echoed.forEach((r, i) => assert.deepEqual(structured(r), { text: `call ${i}` }));
    for (const r of await Promise.all(meets)) assert.deepEqual(structured(r), { met: true });
  } finally {
    await client.close();
  }
});

test('keep-alive pings are answered by the client and the session survives several intervals', LONG, async () => {
  // Each ping has half the interval to be answered: leave room for a slow, loaded machine.
  const intervalMs = 800;
  const { client, seen } = await connect({ keepAliveMs: intervalMs });
  try {
    const pings = () => seen.filter((m) => m.method === 'ping' && 'id' in m).length;
    await waitFor(() => pings() >= 3, 30_000);
    assert.deepEqual(structured(await client.callTool({ name: 'echo', arguments: { text: 'alive' } })), { text: 'alive' });
  } finally {
    await client.close();
  }
});

test('the server exits with status 0 when its input ends, also with a call under way', LONG, async () => {
  const child = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const line = (m) => child.stdin.write(JSON.stringify(m) + '\n');
  line({ jsonrpc: '2.0', id: 1, method: 'server/discover' });
  line({ jsonrpc: '2.0', id: 2, method: 'initialize', params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
  line({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'slow', arguments: { seconds: 60 } } });
  child.stdin.end();
  assert.deepEqual(await exited, { code: 0, signal: null });
  const lines = out.trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines[0], { jsonrpc: '2.0', id: 1, error: { code: -32601, message: 'method not found: server/discover' } });
  assert.equal(lines[1].result.protocolVersion, '2024-11-05');
});

const tooLarge = (size, limit) =>
  `Validation error: the result is too large to send: ${size} bytes, over the reply limit of ${limit} bytes; ask for less with size`;
// The answer line of `big`: {"id":N,"jsonrpc":"2.0","result":{"content":[{"text":"xx…","type":"text"}]}}
const bigLine = (id, size) => 72 + String(id).length + size;

test('a result over the reply limit arrives as a clear error and the session goes on', LONG, async () => {
  const { client, sent } = await connect({ env: { QUENRA_MAX_REPLY_BYTES: '100000' } });
  try {
    const ok = await client.callTool({ name: 'big', arguments: { size: 50_000 } });
    assert.equal(ok.content[0].text.length, 50_000);
    const over = await client.callTool({ name: 'big', arguments: { size: 200_000 } });
    const id = sent.filter((m) => m.method === 'tools/call').at(-1).id;
    assert.equal(errorText(over), tooLarge(bigLine(id, 200_000), 100_000));
    assert.deepEqual(structured(await client.callTool({ name: 'echo', arguments: { text: 'after' } })), { text: 'after' });
  } finally {
    await client.close();
  }
});

test('a 12 MiB result, which the client could not read, is an error under the default limit', LONG, async () => {
  const { client, sent } = await connect();
  try {
    const size = 12 << 20;
    const over = await client.callTool({ name: 'big', arguments: { size } });
    const id = sent.filter((m) => m.method === 'tools/call').at(-1).id;
    assert.equal(errorText(over), tooLarge(bigLine(id, size), 8 << 20));
    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
  }
});

test('heartbeats keep a long call alive for a client that resets its timeout on progress', LONG, async () => {
  const { client } = await connect({ env: { MCP_TEST_HEARTBEAT_MS: '100' } });
  try {
    const events = [];
    const result = await client.callTool({ name: 'slow', arguments: { seconds: 3 } }, undefined, {
      timeout: 1000,
      resetTimeoutOnProgress: true,
      onprogress: (p) => events.push(p),
    });
    assert.deepEqual(structured(result), { completed: true });
    assert.ok(events.length >= 5, JSON.stringify(events));
    for (let i = 0; i < events.length; i++) {
      assert.match(events[i].message, /^running for \d/);
      assert.equal(events[i].total, undefined);
      if (i > 0) assert.ok(events[i].progress > events[i - 1].progress, JSON.stringify(events));
    }
    // Without a progress token nothing is sent, and the same wait runs out of time.
    await assert.rejects(
      client.callTool({ name: 'slow', arguments: { seconds: 3 } }, undefined, { timeout: 1000, resetTimeoutOnProgress: true }),
      (e) => e.code === -32001,
    );
  } finally {
    await client.close();
  }
});

async function waitFor(probe, limitMs = 30_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > end) throw new Error('condition not reached in time');
    await sleep(10);
  }
}
