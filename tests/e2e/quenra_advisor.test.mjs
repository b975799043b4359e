// The advisor through the real binary: the advisor model is the Anthropic fake (tests/fakes), the
// session store is a real SQLite file in the test's home, and the official MCP client starts,
// continues, lists and ends sessions, across a restart of the server.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';
import { startFake } from './fake_services.mjs';
import { startFakeModel } from './fake_model.mjs';

const MODEL_KEY = 'sk-ant-advisor-e2e';
const MODEL = 'advisor-model';
const WEB_KEY = 'tvly-advisor-e2e-key';
const ADVISOR_TOOLS = ['advisor_continue', 'advisor_end', 'advisor_list_sessions', 'advisor_start'];

let model;
let web;
before(async () => {
  model = await startFakeModel('anthropic', { apiKey: MODEL_KEY, model: MODEL });
  web = await startFake('web-search', { apiKey: WEB_KEY });
});
after(async () => {
  await model.stop();
  await web.stop();
});
beforeEach(async () => {
  await model.reset();
  await web.reset();
});

function advisorSettings(extra = {}) {
  return { provider: 'anthropic', model: MODEL, api_key: MODEL_KEY, base_url: model.baseUrl, ...extra };
}

// A quenra process on the given home (made when absent) with the given configuration.
async function open(config, home = makeHome(config)) {
  writeFileSync(home.configPath, JSON.stringify(config));
  const { client, transport, stderr } = await connectClient({
    env: serverEnv(home, { QUENRA_TEST_WEB_SEARCH_BASE_URL: web.baseUrl }),
  });
  const wireProgress = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (message.method === 'notifications/progress') wireProgress.push(message.params);
    deliver(message, extra);
  };
  return { client, stderr, home, wireProgress, pid: transport.pid, close: () => client.close() };
}

async function call(session, name, args, options = {}) {
  return session.client.callTool({ name, arguments: args }, undefined, { timeout: 60000, ...options });
}

// The diagnostic lines of the server that are about the advisor, without their date and time.
function advisorLines(stderr) {
  return stderr
    .split('\n')
    .filter((l) => / advisor: /.test(l))
    .map((l) => {
      assert.match(l, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d advisor: /, l);
      return l.slice(20);
    });
}

test('which roles start, and the line of each that cannot', async (t) => {
  const base = makeHome({});
  const aFile = join(base.home, 'a-file');
  writeFileSync(aFile, 'not a directory');
  const corrupt = join(base.home, 'corrupt', 'advisor_sessions.db');
  mkdirSync(join(base.home, 'corrupt'));
  writeFileSync(corrupt, 'x'.repeat(4096));
  const cases = [
    { name: 'no advisor settings', config: {}, tools: false, lines: [] },
    { name: 'the advisor and its store', config: { advisor: advisorSettings({ db_path: join(base.home, 's', 'a.db') }) }, tools: true, lines: [] },
    {
      name: 'a provider that does not exist',
      config: { advisor: advisorSettings({ provider: 'azure', db_path: join(base.home, 'never', 'a.db') }) },
      tools: false,
      lines: ['advisor: init failed, skipping tools: Validation error: unknown provider: azure'],
    },
    {
      name: 'a store directory that cannot be made',
      config: { advisor: advisorSettings({ db_path: join(aFile, 'sub', 'a.db') }) },
      tools: false,
      lines: [`advisor: session store init failed, skipping tools: create advisor db dir: mkdir ${aFile}: not a directory`],
    },
    {
      name: 'a store file that is no database',
      config: { advisor: advisorSettings({ db_path: corrupt }) },
      tools: false,
      lines: ['advisor: session store init failed, skipping tools: set WAL mode: file is not a database'],
    },
  ];
  try {
    for (const c of cases) {
      await t.test(c.name, async () => {
        const home = makeHome(c.config);
        const s = await open(c.config, home);
        try {
          const names = (await s.client.listTools()).tools.map((tool) => tool.name);
          for (const name of ADVISOR_TOOLS) assert.equal(names.includes(name), c.tools, name);
          assert.ok(names.includes('docs_query') && names.includes('read_document'), 'the core tools stay');
          const instructions = s.client.getInstructions();
          assert.equal(instructions.includes('strategic advisor consultation'), c.tools);
          assert.equal(instructions.includes("Use 'advisor_start' at the two decision points"), c.tools);
          assert.deepEqual(advisorLines(s.stderr()), c.lines);
        } finally {
          await s.close();
          home.cleanup();
        }
      });
    }
    assert.equal(readFileSync(corrupt, 'utf8'), 'x'.repeat(4096), 'the file that was no database is untouched');
  } finally {
    base.cleanup();
  }
});

test('a session started, continued, kept across a restart, and ended', async () => {
  const home = makeHome({});
  const dbPath = join(home.home, 'state', 'advisor.db');
  const config = { advisor: advisorSettings({ db_path: dbPath, max_turns: 3 }) };
  let s = await open(config, home);
  // The HTTP library (and the twenty libraries it brings) is loaded by the first request, not at start.
  const httpLibraryLoaded = () => readFileSync(`/proc/${s.pid}/maps`, 'utf8').includes('libcurl.so');
  let id;
  try {
    assert.equal(httpLibraryLoaded(), false);
    await model.script({ output: [{ text: 'Plan: fix the race first.' }], pieces: 3 });
    const progress = [];
    const started = await call(
      s,
      'advisor_start',
      { task: 'Fix the flaky test', situation: 'It fails 1 in 10 runs <sometimes>', question: 'Retry or fix the race?', evidence: ['log line'] },
      { onprogress: (p) => progress.push(p) },
    );
    assert.equal(started.isError, undefined, JSON.stringify(started));
    assert.equal(httpLibraryLoaded(), true);
    id = started.structuredContent.session_id;
    assert.match(id, /^adv_[0-9a-f]{11,12}[0-9a-f]{12}$/);
    assert.deepEqual(started.structuredContent, { message: `Advisor session started: ${id}`, session_id: id, advice: 'Plan: fix the race first.', turn: 1 });
    assert.deepEqual(JSON.parse(started.content[0].text), started.structuredContent);
    const wire = s.wireProgress;
    assert.ok(wire.length >= 3, JSON.stringify(wire));
    wire.forEach((p, i) => i > 0 && assert.ok(p.progress > wire[i - 1].progress, JSON.stringify(wire)));
    assert.equal(wire[0].message, 'Starting Generating turn 1');
    assert.equal(wire.at(-1).message, 'Complete');

    const first = JSON.parse((await model.requests())[0].body);
    const system = JSON.stringify(first.system);
    assert.ok(system.includes('This is turn 1 of this consultation. You may ask a follow-up if needed; 2 turns remain.'), system);
    assert.ok(system.includes('You have no tools this turn.'));
    assert.equal(first.tools, undefined);
    assert.ok(JSON.stringify(first.messages).includes('<situation>It fails 1 in 10 runs &lt;sometimes&gt;</situation>'));

    await model.script({ output: [{ text: 'Good. Now run it 100 times.' }] });
    const next = await call(s, 'advisor_continue', { session_id: id, message: 'Fixed the race.' });
    assert.deepEqual(next.structuredContent, { message: 'Turn 2 complete', session_id: id, advice: 'Good. Now run it 100 times.', turn: 2 });
  } finally {
    await s.close();
  }

  // A new server on the same home finds the session where it was.
  s = await open(config, home);
  try {
    const listed = await call(s, 'advisor_list_sessions', {});
    assert.equal(listed.structuredContent.message, '1 active advisor session');
    assert.equal(listed.structuredContent.total, 1);
    assert.equal(listed.structuredContent.sessions[0].id, id);
    assert.equal(listed.structuredContent.sessions[0].task, 'Fix the flaky test');
    assert.equal(listed.structuredContent.sessions[0].turn, 2);
    assert.match(listed.structuredContent.sessions[0].last_used_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

    await model.script({ output: [{ text: 'Ship it.' }] });
    const last = await call(s, 'advisor_continue', { session_id: id, message: 'All 100 passed.' });
    assert.equal(last.structuredContent.turn, 3);
    // The model saw the whole earlier exchange, then the new message, on the final turn.
    const asked = JSON.parse((await model.requests()).at(-1).body);
    const turns = JSON.stringify(asked.messages);
    for (const text of ['Plan: fix the race first.', 'Fixed the race.', 'Good. Now run it 100 times.', '<message>All 100 passed.</message>']) {
      assert.ok(turns.includes(text), text);
    }
    assert.ok(JSON.stringify(asked.system).includes('This is turn 3 of this consultation. This is the final turn'));

    const over = await call(s, 'advisor_continue', { session_id: id, message: 'And now?' });
    assert.equal(over.isError, true);
    assert.equal(over.content[0].text, `Validation error: session '${id}' has reached the turn limit (3)`);

    const ended = await call(s, 'advisor_end', { session_id: id, reason: 'resolved' });
    assert.equal(ended.isError, undefined, JSON.stringify(ended));
    assert.equal(ended.structuredContent.message, `Session ${id} closed`);
    assert.equal(ended.structuredContent.reason, 'resolved');
    assert.match(ended.structuredContent.closed_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
    const again = await call(s, 'advisor_end', { session_id: id });
    assert.equal(again.isError, undefined);
    assert.equal(again.structuredContent.reason, '');
    const closed = await call(s, 'advisor_continue', { session_id: id, message: 'hello?' });
    assert.equal(closed.content[0].text, `Not found: session '${id}' is closed`);
    const none = await call(s, 'advisor_list_sessions', {});
    assert.deepEqual(none.structuredContent, { message: '0 active advisor sessions', sessions: [], total: 0 });
  } finally {
    await s.close();
    home.cleanup();
  }
});

test('bad input gets the advisor messages and leaves no session behind', async () => {
  const config = { advisor: advisorSettings({ db_path: '' }) };
  const home = makeHome(config);
  const s = await open(config, home);
  try {
    const spill = '; trim or spill large context to a file the executor reads back for the advisor';
    const cases = [
      ['advisor_start', { task: 't'.repeat(9000), situation: 's', question: 'q' }, `Validation error: task exceeds 8192 bytes (got 9000)${spill}`],
      ['advisor_start', { task: 't', situation: 's', question: 'q', evidence: ['e'.repeat(131073)] }, `Validation error: evidence[0] exceeds 131072 bytes (got 131073)${spill}`],
      ['advisor_start', { task: ' ', situation: 's', question: 'q' }, "Validation error: the 'task' parameter is required"],
      ['advisor_continue', { session_id: 'adv_unknown', message: 'm' }, "Not found: session 'adv_unknown' not found"],
      ['advisor_continue', { session_id: 'adv_unknown', message: 'm'.repeat(262145) }, `Validation error: message exceeds 262144 bytes (got 262145)${spill}`],
      ['advisor_end', { session_id: 'adv_unknown' }, "Not found: session 'adv_unknown' not found"],
    ];
    for (const [name, args, text] of cases) {
      const r = await call(s, name, args);
      assert.equal(r.isError, true, name);
      assert.equal(r.content[0].text, text);
    }
    // The input schema refuses a reason that is none of the three.
    const bad = await call(s, 'advisor_end', { session_id: 'adv_x', reason: 'done' });
    assert.equal(bad.isError, true);
    assert.match(bad.content[0].text, /^validating "arguments": /);
    // A model that refuses: no session is stored.
    await model.script({ status: 529, error: { type: 'overloaded_error', message: 'Overloaded' } });
    const refused = await call(s, 'advisor_start', { task: 't', situation: 's', question: 'q' });
    assert.equal(refused.isError, true);
    assert.ok(refused.content[0].text.includes('Overloaded'), refused.content[0].text);
    const listed = await call(s, 'advisor_list_sessions', {});
    assert.equal(listed.structuredContent.total, 0);
    // The store is at its default place in the home directory.
    readFileSync(join(home.home, '.quenra', 'advisor_sessions.db'));
  } finally {
    await s.close();
    home.cleanup();
  }
});

test('with web search and research the advisor offers its tools and delegates', async () => {
  const config = {
    web_search_api_key: WEB_KEY,
    research: { provider: 'anthropic', model: MODEL, api_key: MODEL_KEY, base_url: model.baseUrl },
    advisor: advisorSettings({ db_path: '' }),
  };
  const home = makeHome(config);
  const s = await open(config, home);
  try {
    const names = (await s.client.listTools()).tools.map((tool) => tool.name);
    assert.ok(names.includes('web_research') && names.includes('advisor_start'));
    assert.ok(s.client.getInstructions().includes("prefer 'web_research' or 'docs_query' over advisor."));
    // The advisor delegates; the research agent (same fake) searches once and reports.
    await model.script({ output: [{ tool_call: { name: 'web_research', arguments: '{"query":"libpq cancel"}' } }] });
    await model.script({ output: [{ tool_call: { name: 'web_search', arguments: '{"query":"PQcancel"}' } }] });
    await model.script({ output: [{ text: '# PQcancel\n\nUse PQcancel [1].' }] });
    await model.script({ output: [{ text: 'Use PQcancel from another thread.' }] });
    const started = await call(s, 'advisor_start', { task: 't', situation: 's', question: 'How to cancel?' }, { onprogress: () => {} });
    assert.equal(started.isError, undefined, JSON.stringify(started));
    assert.equal(started.structuredContent.advice, 'Use PQcancel from another thread.');
    const asked = (await model.requests()).map((r) => JSON.parse(r.body));
    assert.equal(asked.length, 4);
    assert.deepEqual(asked[0].tools.map((t) => t.name), ['web_search', 'web_extract', 'web_research']);
    assert.ok(JSON.stringify(asked[3].messages).includes('# PQcancel'));
    const wire = s.wireProgress;
    wire.forEach((p, i) => i > 0 && assert.ok(p.progress > wire[i - 1].progress, JSON.stringify(wire.map((w) => [w.progress, w.message]))));
    assert.ok(wire.some((p) => p.message === 'Starting Researching turn 1'));
    assert.equal(wire.at(-1).message, 'Complete');
    assert.equal(wire.at(-1).total, wire.at(-1).progress);
    assert.equal((await web.requests()).length, 1);
  } finally {
    await s.close();
    home.cleanup();
  }
});
