// web_research through the real binary: the research model is the OpenAI fake (tests/fakes), the
// web operations go to the web-search fake, and the official MCP client sees the progress, the
// log lines and the final report.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { LoggingMessageNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';
import { startFake } from './fake_services.mjs';
import { startFakeModel } from './fake_model.mjs';

const WEB_KEY = 'tvly-research-e2e-key';
const MODEL_KEY = 'sk-research-e2e-key';
const MODEL = 'research-model';

let web;
let model;
let session;
before(async () => {
  web = await startFake('web-search', { apiKey: WEB_KEY });
  model = await startFakeModel('openai', { apiKey: MODEL_KEY, model: MODEL });
  session = await open({ provider: 'openai', model: MODEL, api_key: MODEL_KEY, base_url: model.baseUrl });
});
after(async () => {
  await session.close();
  await model.stop();
  await web.stop();
});
beforeEach(async () => {
  await web.reset();
  await model.reset();
});

// A quenra process with the web tools and the given research settings.
async function open(research, env = {}) {
  const home = makeHome({ web_search_api_key: WEB_KEY, ...(research ? { research } : {}) });
  const { client, transport, stderr } = await connectClient({
    env: serverEnv(home, { QUENRA_TEST_WEB_SEARCH_BASE_URL: web.baseUrl, ...env }),
  });
  const logs = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => logs.push(n.params));
  // Progress as it arrives. The client hands notifications to their handlers a moment later than
  // responses, so the last ones before a response can miss the call's onprogress.
  const wireProgress = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (message.method === 'notifications/progress') wireProgress.push(message.params);
    deliver(message, extra);
  };
  return {
    client,
    stderr,
    logs,
    wireProgress,
    close: async () => {
      await client.close();
      home.cleanup();
    },
  };
}

async function research(args, options = {}) {
  const progress = [];
  const result = await session.client.callTool({ name: 'web_research', arguments: args }, undefined, {
    onprogress: (p) => progress.push(p),
    timeout: 60000,
    ...options,
  });
  return { result, progress };
}

test('web_research is listed with the web tools and changes their advice', async () => {
  const { tools } = await session.client.listTools();
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.ok(byName.web_research, 'web_research listed');
  assert.ok(byName.web_research.description.startsWith('Default tool for most web questions'));
  assert.deepEqual(byName.web_research.inputSchema.required, ['query']);
  assert.ok(byName.web_search.description.includes('covered by `web_research`'));
  assert.ok(byName.web_extract.description.includes('do not need `web_research` to plan the search'));
});

test('a research run searches, reports progress and returns the report', async () => {
  await session.client.setLoggingLevel('debug');
  await model.script({
    output: [
      { reasoning: 'plan the search' },
      { text: 'Plan: one search.' },
      { tool_call: { name: 'web_search', arguments: '{"query":"quenra mcp","max_results":2}' } },
    ],
    pieces: 3,
  });
  await model.script({ output: [{ text: '# Quenra\n\nQuenra is an MCP server [1].\n\n## Sources\n[1] Result 1 — https://example.com/1 (undated)' }], pieces: 4 });
  session.logs.length = 0;
  session.wireProgress.length = 0;
  const { result, progress } = await research({ query: ' what is quenra? ', context: 'servers only' });
  assert.equal(result.isError, undefined, JSON.stringify(result));
  const report = '# Quenra\n\nQuenra is an MCP server [1].\n\n## Sources\n[1] Result 1 — https://example.com/1 (undated)';
  assert.deepEqual(result.structuredContent, { message: "Research complete for 'what is quenra?'", report });
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);

  // The web-search service got exactly what the model asked for.
  const seen = await web.requests();
  assert.equal(seen.length, 1);
  assert.equal(seen[0].target, '/search');
  assert.equal(seen[0].body, '{"query":"quenra mcp","max_results":2}');

  // The model was asked with the escaped question and its tools, then shown the search result.
  const asked = (await model.requests()).map((r) => JSON.parse(r.body));
  assert.equal(asked.length, 2);
  assert.deepEqual(asked[0].tools.map((t) => t.name), ['web_search', 'web_extract', 'web_crawl', 'web_sitemap']);
  assert.ok(JSON.stringify(asked[0].input).includes('<query>what is quenra?</query>\\n\\n<constraints>servers only</constraints>'));
  const output = asked[1].input.find((item) => item.type === 'function_call_output');
  assert.ok(output.output.startsWith('## Results (2)\n## 1. Result 1 for quenra mcp\n'), output.output);

  // Progress as the client receives it: counted up by one, the last one complete.
  const wire = session.wireProgress;
  assert.ok(wire.every((p) => p.progressToken === wire[0].progressToken));
  assert.deepEqual(wire.map((p) => p.message), [
    'Starting Researching turn 1',
    'Receiving model response (turn 1)',
    'Model requested tool calls (turn 1)',
    'Calling web_search',
    'web_search completed',
    'Starting Researching turn 2',
    'Receiving model response (turn 2)',
    'Synthesizing final answer',
    'Complete',
  ]);
  wire.forEach((p, i) => assert.equal(p.progress, i + 1));
  assert.equal(wire.at(-1).total, wire.at(-1).progress);
  assert.ok(wire.slice(0, -1).every((p) => p.total === undefined));
  // The call's onprogress saw them in order; how many arrive before the answer depends on timing,
  // since the client drops those it has not handed on when the response lands.
  assert.ok(progress.length <= wire.length, JSON.stringify(progress));
  progress.forEach((p, i) => assert.equal(p.message, wire[i].message));

  const lines = session.logs.filter((l) => l.logger === 'web_research').map((l) => `${l.level} ${l.data}`);
  assert.deepEqual(lines, [
    'info Starting Researching turn 1',
    'debug turn 1 emitted content',
    'debug turn 1 emitted tool calls',
    'info Calling web_search',
    'info web_search completed',
    'info Starting Researching turn 2',
    'debug turn 2 emitted content',
    'info Synthesizing final answer',
  ]);
  await session.client.setLoggingLevel('warning');
});

test('failures end with their texts and the output record', async () => {
  let { result } = await research({ query: '   ' });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, "Validation error: the 'query' parameter is required");

  // A model whose answer is empty.
  await model.script({ output: [{ text: '   ' }] });
  ({ result } = await research({ query: 'q' }));
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, 'API error: web research returned an empty report');
  assert.deepEqual(result.structuredContent, {
    message: "Research failed for 'q': API error: web research returned an empty report",
    report: '',
  });

  // A provider that refuses: the provider's error, kept as the research failure.
  await model.script({ status: 429, error: { type: 'rate_limit_exceeded', message: 'slow down' } });
  ({ result } = await research({ query: 'q' }));
  assert.equal(result.isError, true);
  assert.ok(result.structuredContent.message.startsWith("Research failed for 'q': "), result.structuredContent.message);
  assert.ok(result.content[0].text.includes('slow down'), result.content[0].text);
});

test('a web service that fails and a bad tool call go back to the model', async () => {
  await web.script('/search', { status: 401, body: 'nope' });
  await model.script({
    output: [
      { tool_call: { name: 'web_search', arguments: '{"query":"x"}' } },
      { tool_call: { name: 'web_fetch', arguments: '{}' } },
      { tool_call: { name: 'web_extract', arguments: '{"urls": [' } },
    ],
  });
  await model.script({ output: [{ text: 'Could not search.' }] });
  const { result } = await research({ query: 'q' });
  assert.equal(result.isError, undefined, JSON.stringify(result));
  assert.equal(result.structuredContent.report, 'Could not search.');
  const asked = (await model.requests()).map((r) => JSON.parse(r.body));
  const outputs = asked[1].input.filter((item) => item.type === 'function_call_output').map((o) => o.output);
  assert.equal(outputs[0], 'Error: API error: Invalid API key: please check QUENRA_WEB_SEARCH_API_KEY');
  assert.equal(outputs[1], 'Error: unknown tool: web_fetch');
  assert.ok(outputs[2].startsWith('Error: parse web_extract args: '), outputs[2]);
});

test('cancelling the call ends the model stream', async () => {
  await model.script({ output: [{ text: 'a long answer that never ends' }], pieces: 5, stall_after: 3 });
  const before = await model.connections();
  const controller = new AbortController();
  const call = research({ query: 'q' }, { signal: controller.signal });
  // wait for the model's request to arrive, then give up
  for (let i = 0; i < 200 && (await model.requests()).length === 0; i++) await new Promise((r) => setTimeout(r, 10));
  controller.abort();
  await assert.rejects(call);
  assert.equal((await model.waitClosed(before.closed + 1, 10000)).ok, true);
  // the server still answers
  const { tools } = await session.client.listTools();
  assert.ok(tools.length > 0);
});

test('a report longer than the reply budget is cut to fit', async () => {
  const budget = 65536;
  const small = await open(
    { provider: 'openai', model: MODEL, api_key: MODEL_KEY, base_url: model.baseUrl },
    { QUENRA_MAX_REPLY_BYTES: String(budget) },
  );
  try {
    const report = '# Long\n\n' + 'A "quoted" finding [1].\n'.repeat(5000);
    await model.script({ output: [{ text: report }], pieces: 7 });
    const result = await small.client.callTool({ name: 'web_research', arguments: { query: 'q' } });
    assert.equal(result.isError, undefined, JSON.stringify(result).slice(0, 300));
    const got = result.structuredContent.report;
    assert.ok(got.endsWith('...[truncated]'));
    assert.ok(report.startsWith(got.slice(0, -'...[truncated]'.length)));
    const line = JSON.stringify({ jsonrpc: '2.0', id: 1, result });
    assert.ok(Buffer.byteLength(line) <= budget, `${Buffer.byteLength(line)} bytes`);
  } finally {
    await small.close();
  }
});

test('a research model that cannot be set up leaves only web_research out', async () => {
  const other = await open({ provider: 'azure', model: MODEL, api_key: MODEL_KEY });
  try {
    const { tools } = await other.client.listTools();
    const names = tools.map((t) => t.name);
    assert.ok(!names.includes('web_research'));
    assert.ok(names.includes('web_search'));
    const search = tools.find((t) => t.name === 'web_search');
    assert.ok(search.description.includes('Use this for source discovery'));
    assert.match(other.stderr(), /web_research: init failed, skipping tool: Validation error: unknown provider: azure/);
  } finally {
    await other.close();
  }
  const none = await open(undefined);
  try {
    const { tools } = await none.client.listTools();
    assert.ok(!tools.map((t) => t.name).includes('web_research'));
    assert.doesNotMatch(none.stderr(), /web_research/);
  } finally {
    await none.close();
  }
});
