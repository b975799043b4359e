// The protocol through the real binary: hostile lines, the order of a session, batches, the reply
// limit, progress heartbeats, and ending on a signal while the client reads nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { QUENRA, makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

const LONG = { timeout: 180_000 };

// A session written line by line: `send` takes a message or a raw line, `answer(id)` waits for the
// response with that id. `lines` holds every line the server wrote, as text.
function rawSession({ args = [], env } = {}) {
  const child = spawn(QUENRA, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    partial += d;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      lines.push(partial.slice(0, nl));
      partial = partial.slice(nl + 1);
    }
  });
  child.stderr.on('data', () => {});
  child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const send = (m) => {
    if (Buffer.isBuffer(m)) return child.stdin.write(Buffer.concat([m, Buffer.from('\n')]));
    return child.stdin.write((typeof m === 'string' ? m : JSON.stringify(m)) + '\n');
  };
  const find = (pred) => lines.map((l) => JSON.parse(l)).find(pred);
  const waitFor = async (pred, limitMs = 60_000) => {
    for (const end = Date.now() + limitMs; Date.now() < end; await sleep(10)) {
      const found = find(pred);
      if (found) return found;
    }
    throw new Error(`no such line among:\n${lines.join('\n')}`);
  };
  const answer = (id) => waitFor((m) => !Array.isArray(m) && m.id === id && !('method' in m));
  return { child, lines, send, waitFor, answer, exited, end: () => child.stdin.end() };
}

const initialize = (id, protocolVersion = '2025-11-25') => ({
  jsonrpc: '2.0', id, method: 'initialize',
  params: { protocolVersion, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});
const ping = (id) => ({ jsonrpc: '2.0', id, method: 'ping' });
const call = (id, name, args) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
const error = (id, code, message) => ({ jsonrpc: '2.0', ...(id === undefined ? {} : { id }), error: { code, message } });

test('every line gets its answer or its error, and the session goes on', LONG, async () => {
  const home = makeHome({});
  const s = rawSession({ args: ['--agent'], env: serverEnv(home) });
  try {
    const deep = '['.repeat(150_000) + ']'.repeat(150_000);
    s.send(ping(1));
    s.send({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
    s.send({ jsonrpc: '2.0', id: 3, method: 'server/discover' });
    s.send(initialize(4));
    s.send(initialize(5));
    s.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    s.send(`{"jsonrpc":"2.0","id":"deep","method":"ping","params":{"x":${deep}}}`);
    s.send(`{"jsonrpc":"2.0","method":"notifications/deep","params":{"x":${deep}}}`);
    s.send('{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"cut \\ud83d"}}');
    s.send(Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"bad '),
      Buffer.from([0xff]), Buffer.from('"}}')]));
    s.send(JSON.stringify(ping(8)) + '\0' + JSON.stringify(ping(9)));
    s.send(ping(10));
    await s.answer(10);
    const notYet = '"initialize" must come first';
    assert.deepEqual(s.lines.map((l) => JSON.parse(l)).filter((m) => m.id !== 4), [
      { jsonrpc: '2.0', id: 1, result: {} },
      error(2, -32600, `invalid request: ${notYet}`),
      error(3, -32601, 'method not found: server/discover'),
      error(5, -32600, 'invalid request: the session is already initialized'),
      error('deep', -32600, 'invalid request: nested deeper than 512 levels'),
      error(6, -32602, 'unknown tool "cut \uFFFD"'),
      error(7, -32602, 'unknown tool "bad \uFFFD"'),
      error(undefined, -32700, 'parse error: invalid JSON'),
      { jsonrpc: '2.0', id: 10, result: {} },
    ]);
  } finally {
    s.end();
    await s.exited;
    home.cleanup();
  }
});

function rssBytes(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

// AddressSanitizer keeps freed memory in quarantine, so the resident size says nothing there.
const underAsan = process.env.ASAN_OPTIONS !== undefined;

test('a 50 MB line is answered and its memory is given back', { ...LONG, skip: underAsan && 'freed memory stays in the quarantine of AddressSanitizer' }, async () => {
  const home = makeHome({});
  const s = rawSession({ env: serverEnv(home) });
  try {
    s.send(initialize(0));
    await s.answer(0);
    const before = rssBytes(s.child.pid);
    s.send(`{"jsonrpc":"2.0","id":1,"method":"ping","params":{"padding":"${'x'.repeat(50 << 20)}"}}`);
    assert.deepEqual(await s.answer(1), { jsonrpc: '2.0', id: 1, result: {} });
    s.send(ping(2));
    await s.answer(2);
    await sleep(200);
    const after = rssBytes(s.child.pid);
    assert.ok(after - before < 20 << 20, `resident memory grew from ${before} to ${after} bytes`);
  } finally {
    s.end();
    await s.exited;
    home.cleanup();
  }
});

test('SIGTERM ends the server within 2 s although the client reads nothing', LONG, async () => {
  const home = makeHome({});
  const child = spawn(QUENRA, ['--agent'], { env: serverEnv(home), stdio: ['pipe', 'pipe', 'ignore'] });
  child.stdout.pause();  // nothing is read: the pipe fills and the server's writes block
  child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    child.stdin.write(JSON.stringify(initialize(0)) + '\n');
    for (let i = 1; i <= 400; i++) child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/list' }) + '\n');
    child.stdin.write(JSON.stringify(call(401, 'shell_execute', { command: 'sleep 30', login: false })) + '\n');
    await sleep(1000);
    const signalled = Date.now();
    child.kill('SIGTERM');
    const { code } = await exited;
    const took = Date.now() - signalled;
    assert.equal(code, 0);
    assert.ok(took < 2000, `exited ${took} ms after the signal`);
  } finally {
    child.kill('SIGKILL');
    home.cleanup();
  }
});

test('a call reusing the id of a call under way is refused and the first one still answers', LONG, async () => {
  const home = makeHome({});
  const s = rawSession({ args: ['--agent'], env: serverEnv(home, { SHELL: '/bin/sh' }) });
  try {
    s.send(initialize(0));
    s.send(call(1, 'shell_execute', { command: 'sleep 1; echo first', login: false }));
    s.send(call(1, 'shell_execute', { command: 'echo second', login: false }));
    assert.deepEqual(await s.answer(1), error(1, -32600, 'invalid request: id 1 is in use by a call under way'));
    const first = await s.waitFor((m) => m.id === 1 && m.result);
    assert.equal(first.result.structuredContent.stdout, 'first\n');
  } finally {
    s.end();
    await s.exited;
    home.cleanup();
  }
});

test('a client of the 2025-03-26 revision may send batches; later revisions may not', LONG, async () => {
  for (const [version, batched] of [['2025-03-26', true], ['2025-06-18', false]]) {
    const home = makeHome({});
    const s = rawSession({ args: ['--agent'], env: serverEnv(home, { SHELL: '/bin/sh' }) });
    try {
      s.send(initialize(0, version));
      await s.answer(0);
      s.send(JSON.stringify([ping(1), { jsonrpc: '2.0', method: 'notifications/initialized' },
        call(2, 'shell_execute', { command: 'echo batched', login: false }), { jsonrpc: '2.0', id: 3, method: 'nope' }]));
      s.send(ping(4));
      await s.answer(4);
      if (batched) {
        const answers = await s.waitFor((m) => Array.isArray(m));
        assert.deepEqual(answers.map((a) => a.id), [1, 2, 3]);
        assert.equal(answers[1].result.structuredContent.stdout, 'batched\n');
        assert.equal(answers[2].error.code, -32601);
      } else {
        assert.deepEqual(JSON.parse(s.lines[1]), error(undefined, -32600, 'invalid request: batches are not supported'));
      }
    } finally {
      s.end();
      await s.exited;
      home.cleanup();
    }
  }
});

test('a result over the reply limit is a clear error through the official client', LONG, async () => {
  // shell_execute keeps up to 32 KiB of each stream; quotes cost several bytes each once the output is
  // written as JSON and again as the text item, so 2 x 32 KiB of them cannot fit in 64 KiB.
  const home = makeHome({});
  const { client } = await connectClient({ args: ['--agent'], env: serverEnv(home, { SHELL: '/bin/sh', QUENRA_MAX_REPLY_BYTES: '65536' }) });
  try {
    const quotes = "head -c 40000 /dev/zero | tr '\\0' '\"'";
    const r = await client.callTool({ name: 'shell_execute', arguments: { command: `${quotes}; ${quotes} >&2`, login: false } });
    assert.equal(r.isError, true);
    assert.equal(r.structuredContent, undefined);
    assert.match(r.content[0].text,
      /^Validation error: the result is too large to send: \d+ bytes, over the reply limit of 65536 bytes; ask for less$/);
    const small = await client.callTool({ name: 'shell_execute', arguments: { command: 'echo fits', login: false } });
    assert.equal(small.structuredContent.stdout, 'fits\n');
  } finally {
    await client.close();
    home.cleanup();
  }
});

test('a long shell command sends heartbeats with the elapsed time when asked for progress', LONG, async () => {
  const home = makeHome({});
  const { client } = await connectClient({ args: ['--agent'], env: serverEnv(home, { SHELL: '/bin/sh' }) });
  try {
    const events = [];
    const r = await client.callTool(
      { name: 'shell_execute', arguments: { command: 'sleep 12; echo slept', login: false } },
      undefined,
      { timeout: 120_000, resetTimeoutOnProgress: true, onprogress: (p) => events.push(p) },
    );
    assert.equal(r.structuredContent.stdout, 'slept\n');
    assert.ok(events.length >= 1, 'no heartbeat in 12 s');
    assert.match(events[0].message, /^running for 1[0-2]s$/);
    assert.ok(events[0].progress >= 10 && events[0].progress < 12.5, JSON.stringify(events));
    assert.equal(events[0].total, undefined);
  } finally {
    await client.close();
    home.cleanup();
  }
});
