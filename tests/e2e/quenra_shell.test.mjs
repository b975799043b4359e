// shell_execute through the real binary and the official client, which checks every structured
// result against the tool's output schema.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

async function withAgent(fn) {
  const home = makeHome({});
  const { client } = await connectClient({ args: ['--agent'], env: serverEnv(home, { SHELL: '/bin/sh' }) });
  try {
    await fn(client);
  } finally {
    await client.close();
    home.cleanup();
  }
}

test('a command that exits non-zero is a success with its streams and exit code', () =>
  withAgent(async (client) => {
    const r = await client.callTool({ name: 'shell_execute', arguments: { command: 'echo out; echo err >&2; exit 3' } });
    assert.equal(r.isError, undefined);
    assert.equal(r.structuredContent.exit_code, 3);
    assert.equal(r.structuredContent.stdout, 'out\n');
    assert.equal(r.structuredContent.stderr, 'err\n');
    assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
  }));

test('a timeout is an error result that still carries the partial output', () =>
  withAgent(async (client) => {
    const r = await client.callTool({
      name: 'shell_execute',
      arguments: { command: 'echo started; sleep 30', timeout_secs: 1 },
    });
    assert.equal(r.isError, true);
    assert.equal(r.content.length, 1);
    assert.equal(r.content[0].text, 'Timeout: timed out after 1s');
    assert.equal(r.structuredContent.exit_code, -1);
    assert.equal(r.structuredContent.stdout, 'started\n');
  }));

test('arguments outside the schema are rejected before the command runs', () =>
  withAgent(async (client) => {
    const r = await client.callTool({ name: 'shell_execute', arguments: { command: 'true', timeout_secs: 3601 } });
    assert.equal(r.isError, true);
    assert.ok(r.content[0].text.startsWith('validating "arguments": '), r.content[0].text);
    assert.equal(r.structuredContent, undefined);
  }));

// A killed orphan may linger as a zombie until its new parent reaps it: that counts as gone.
const alive = (pid) => {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};
async function gone(pid) {
  for (let i = 0; i < 100; i++) {
    if (!alive(pid)) return true;
    await settle(50);
  }
  return false;
}
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

test('after a timeout no process of the command tree is left', () =>
  withAgent(async (client) => {
    const r = await client.callTool({
      name: 'shell_execute',
      arguments: { command: 'sleep 300 & echo $!; sleep 300', timeout_secs: 1, login: false },
    });
    assert.equal(r.isError, true);
    const pid = Number(r.structuredContent.stdout.trim());
    assert.ok(pid > 0, r.structuredContent.stdout);
    assert.ok(await gone(pid), `background child ${pid} survived the timeout`);
  }));

test('a cancelled call kills its command tree and the server keeps serving', () =>
  withAgent(async (client) => {
    const { mkdtempSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const pidFile = `${mkdtempSync(`${tmpdir()}/quenra-cancel-`)}/pid`;
    const controller = new AbortController();
    const call = client.callTool(
      { name: 'shell_execute', arguments: { command: `sleep 300 & echo $! > ${pidFile}; sleep 300`, login: false } },
      undefined,
      { signal: controller.signal },
    );
    let pid = 0;
    for (let i = 0; i < 100 && !pid; i++) {
      await settle(50);
      try { pid = Number(readFileSync(pidFile, 'utf8').trim()); } catch { /* not yet */ }
    }
    assert.ok(pid > 0, 'the command started');
    controller.abort();
    await assert.rejects(call);
    assert.ok(await gone(pid), `background child ${pid} survived the cancellation`);
    const r = await client.callTool({ name: 'shell_execute', arguments: { command: 'echo still here' } });
    assert.equal(r.structuredContent.stdout, 'still here\n');
  }));

test('large output keeps its tail and spills the whole stream to a file', () =>
  withAgent(async (client) => {
    const r = await client.callTool({
      name: 'shell_execute',
      arguments: { command: "head -c 100000 /dev/zero | tr '\\0' 'x'; echo END", login: false },
    });
    const out = r.structuredContent;
    assert.ok(out.stdout.endsWith('xEND\n'));
    assert.ok(out.stdout.length < 100000);
    assert.equal(out.stdout_truncation.truncated, true);
    const saved = readFileSync(out.stdout_truncation.saved_path, 'utf8');
    assert.equal(saved.length, 100004);
  }));

test('invalid UTF-8 in the output becomes U+FFFD', () =>
  withAgent(async (client) => {
    const r = await client.callTool({ name: 'shell_execute', arguments: { command: "printf 'a\\377\\376b'", login: false } });
    assert.equal(r.structuredContent.stdout, 'a\uFFFDb');
  }));

test('a background child holding the output open delays the answer by the grace period only', () =>
  withAgent(async (client) => {
    const started = Date.now();
    const r = await client.callTool({ name: 'shell_execute', arguments: { command: 'sleep 60 & echo done', login: false } });
    const took = Date.now() - started;
    assert.equal(r.structuredContent.stdout, 'done\n');
    assert.equal(r.structuredContent.exit_code, 0);
    assert.ok(took >= 4000 && took < 30000, `answered after ${took} ms`);
  }));

// Processes still alive (zombies do not count) that are `pid` or belong to its group or session.
function survivorsOf(pid) {
  const alive = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    const [state, , pgid, sid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (state !== 'Z' && [Number(name), Number(pgid), Number(sid)].includes(pid)) alive.push(Number(name));
  }
  return alive;
}
async function treeGone(pid) {
  for (let i = 0; i < 100; i++) {
    if (survivorsOf(pid).length === 0) return true;
    await settle(50);
  }
  return false;
}

test('a timeout also ends descendants that left the process group, without waiting for their pipes', () =>
  withAgent(async (client) => {
    const cases = [
      ['setsid', 'setsid sleep 300 & echo $!; sleep 300'],
      ['GNU timeout', 'timeout 40 sleep 41 & echo $!; sleep 300'],
      ['double fork', '(setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!); sleep 300'],
    ];
    await Promise.all(cases.map(async ([name, command]) => {
      const started = Date.now();
      const r = await client.callTool({ name: 'shell_execute', arguments: { command, timeout_secs: 1, login: false } });
      const took = Date.now() - started;
      assert.equal(r.isError, true, name);
      assert.equal(r.content[0].text, 'Timeout: timed out after 1s', name);
      // The timeout plus the output grace period: the pipes closed with their holders.
      assert.ok(took < 6000, `${name}: answered after ${took} ms`);
      const pid = Number(r.structuredContent.stdout.trim());
      assert.ok(pid > 0, `${name}: ${r.structuredContent.stdout}`);
      assert.ok(await treeGone(pid), `${name}: ${survivorsOf(pid)} survived`);
    }));
  }));

test('a NUL character in the command or the working directory is refused before anything runs', () =>
  withAgent(async (client) => {
    const dir = mkdtempSync(`${tmpdir()}/quenra-nul-`);
    try {
      const cases = [
        [{ command: `touch ${dir}/ran\u0000; echo more` }, "the 'command' parameter contains a NUL character"],
        [{ command: `touch ${dir}/ran`, working_dir: `${dir}\u0000/elsewhere` },
          "the 'working_dir' parameter contains a NUL character"],
      ];
      for (const [args, message] of cases) {
        const r = await client.callTool({ name: 'shell_execute', arguments: { ...args, login: false } });
        assert.equal(r.isError, true);
        assert.equal(r.content[0].text, `Validation error: ${message}`);
      }
      assert.equal(existsSync(`${dir}/ran`), false);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }));
