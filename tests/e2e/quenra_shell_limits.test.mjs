// Many shell calls at once through the real binary: the number of threads stays bounded, calls
// beyond the bound wait their turn while pings and cancellations are answered at once, and under a
// real pids cgroup limit every call gets its answer (a failure to start is that call's error).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmdirSync, writeFileSync } from 'node:fs';
import { QUENRA, makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

const settle = (ms) => new Promise((r) => setTimeout(r, ms));
const MAX_WORKERS = 64;
// Each busy worker may have one thread reading its child's output; a few more serve the session.
const MAX_THREADS = 2 * MAX_WORKERS + 16;

function threadsOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^Threads:\s+(\d+)/m.exec(status)[1]);
}

// The command lines of the server's child processes.
function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(ppid) !== pid || state === 'Z') continue;
      out.push(readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ').trim());
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

async function until(what, predicate, ms = 30000) {
  for (const end = Date.now() + ms; Date.now() < end; await settle(50)) {
    if (predicate()) return;
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A pids cgroup of its own for one server process, as a container runtime sets one. Needs a
// writable pids controller (cgroup v1 here, or v2 with the controller enabled at the root).
let cgroups = 0;
function makePidsCgroup() {
  let base;
  if (existsSync('/sys/fs/cgroup/pids/cgroup.procs')) {
    base = '/sys/fs/cgroup/pids';
  } else if (existsSync('/sys/fs/cgroup/cgroup.subtree_control') &&
             readFileSync('/sys/fs/cgroup/cgroup.subtree_control', 'utf8').includes('pids')) {
    base = '/sys/fs/cgroup';
  } else {
    return { why: 'no pids cgroup controller is available for writing' };
  }
  const dir = `${base}/quenra-e2e-${process.pid}-${cgroups++}`;
  try {
    mkdirSync(dir);
    writeFileSync(`${dir}/pids.max`, 'max');
  } catch (e) {
    return { why: `cannot create a pids cgroup under ${base} (${e.code}; not root?)` };
  }
  return {
    dir,
    setMax: (n) => writeFileSync(`${dir}/pids.max`, String(n)),
    current: () => Number(readFileSync(`${dir}/pids.current`, 'utf8')),
    // The server joins the group itself and then becomes quenra, so all it starts is counted.
    command: ['/bin/sh', ['-c', `echo $$ > ${dir}/cgroup.procs && exec "$0" "$@"`, QUENRA, '--agent']],
    async remove() {
      for (let i = 0; i < 200; i++) {
        try {
          rmdirSync(dir);
          return;
        } catch {
          await settle(50);  // the last tasks are still ending
        }
      }
    },
  };
}

async function withServer({ cgroup } = {}, fn) {
  const home = makeHome({});
  const env = serverEnv(home, { SHELL: '/bin/sh' });
  const [command, args] = cgroup ? cgroup.command : [QUENRA, ['--agent']];
  const { client, transport } = await connectClient({ command, args, env });
  try {
    await fn(client, transport.pid);
  } finally {
    await client.close();
    home.cleanup();
  }
}

const shell = (client, command, options = {}) =>
  client.callTool({ name: 'shell_execute', arguments: { command, login: false } }, undefined, {
    timeout: 120000,
    ...options,
  });

test('calls beyond the worker bound wait their turn; pings and cancellations are answered at once', () =>
  withServer({}, async (client, pid) => {
    const running = [];
    const queued = [];
    for (let i = 0; i < MAX_WORKERS; i++) {
      const abort = new AbortController();
      running.push({ abort, call: shell(client, 'sleep 60', { signal: abort.signal }).catch((e) => e) });
    }
    await until('every worker to run its command', () => childrenOf(pid).length === MAX_WORKERS);
    for (let i = 0; i < 6; i++) {
      const abort = new AbortController();
      queued.push({ abort, call: shell(client, `sleep 6${i + 1}`, { signal: abort.signal }).catch((e) => e) });
    }
    await settle(300);
    assert.equal(childrenOf(pid).length, MAX_WORKERS, 'the calls beyond the bound started');
    assert.ok(threadsOf(pid) <= MAX_THREADS, `${threadsOf(pid)} threads`);

    const pinged = Date.now();
    await client.ping();
    assert.ok(Date.now() - pinged < 5000, 'the ping waited behind the calls');

    // A queued call that is cancelled never starts its command.
    queued[0].abort.abort();
    assert.ok((await queued[0].call) instanceof Error, 'the cancelled call was answered');
    // Cancelling running calls frees their workers for the queued ones.
    for (const r of running.slice(0, 10)) r.abort.abort();
    await until('the queued calls to start', () => {
      const children = childrenOf(pid);
      return children.filter((c) => /sleep 6[2-6]$/.test(c)).length === 5 && children.length === MAX_WORKERS - 5;
    });
    assert.equal(childrenOf(pid).filter((c) => c.endsWith('sleep 61')).length, 0, 'the cancelled call ran');

    for (const r of [...running, ...queued]) r.abort.abort();
    await until('every command to end', () => childrenOf(pid).length === 0);
  }));

test('200 concurrent calls under a pids limit of 500 all complete', async (t) => {
  const cgroup = makePidsCgroup();
  if (!cgroup.dir) return t.skip(cgroup.why);
  try {
    cgroup.setMax(500);
    await withServer({ cgroup }, async (client, pid) => {
      let maxThreads = 0;
      const sampler = setInterval(() => {
        try {
          maxThreads = Math.max(maxThreads, threadsOf(pid));
        } catch {
          // the server is gone: the calls below fail and say so
        }
      }, 20);
      const calls = [];
      for (let i = 0; i < 200; i++) {
        calls.push(client.callTool({ name: 'shell_execute', arguments: { command: 'sleep 2' } }, undefined,
          { timeout: 120000 }));
      }
      const results = await Promise.all(calls);
      clearInterval(sampler);
      for (const r of results) {
        assert.equal(r.isError, undefined, r.content[0].text);
        assert.equal(r.structuredContent.exit_code, 0);
      }
      assert.ok(maxThreads <= MAX_THREADS, `${maxThreads} threads`);
      if (process.env.QUENRA_E2E_VERBOSE) console.log(`at most ${maxThreads} threads`);
    });
  } finally {
    await cgroup.remove();
  }
});

test('under a pids limit with no room left, each call gets its own error and the server goes on', async (t) => {
  const cgroup = makePidsCgroup();
  if (!cgroup.dir) return t.skip(cgroup.why);
  try {
    await withServer({ cgroup }, async (client, pid) => {
      assert.equal((await shell(client, 'echo warm')).structuredContent.stdout, 'warm\n');
      cgroup.setMax(cgroup.current() + 20);
      const calls = [];
      for (let i = 0; i < 100; i++) calls.push(shell(client, 'sleep 1'));
      const results = await Promise.all(calls);
      const failed = results.filter((r) => r.isError);
      if (process.env.QUENRA_E2E_VERBOSE) {
        const texts = new Map();
        for (const r of results) {
          const key = r.isError ? r.content[0].text : `exit ${r.structuredContent.exit_code}`;
          texts.set(key, (texts.get(key) ?? 0) + 1);
        }
        console.log(texts);
      }
      assert.ok(failed.length > 0, 'the limit was never reached');
      for (const r of failed) {
        assert.match(r.content[0].text, /Resource temporarily unavailable|no thread is available/);
      }
      // The shell itself may fail to start the command: then the command failed, not the call.
      for (const r of results.filter((x) => !x.isError)) {
        const { exit_code: code, stderr } = r.structuredContent;
        assert.ok(code === 0 || /fork/i.test(stderr), `exit code ${code}: ${stderr}`);
      }

      cgroup.setMax('max');
      assert.equal((await shell(client, 'echo still here')).structuredContent.stdout, 'still here\n');
      assert.ok(threadsOf(pid) > 0);
    });
  } finally {
    await cgroup.remove();
  }
});
