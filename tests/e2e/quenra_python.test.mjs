// python_execute through the real binary and the official client (which checks every structured
// result against the output schema), with the uv stand-in on the server's search path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, basename } from 'node:path';
import { withServer, gone, waitForFile } from './uv_stand_in.mjs';

const python = (client, args, options) => client.callTool({ name: 'python_execute', arguments: args }, undefined, options);
const ELAPSED = '\\d+\\.\\d\\ds';

test('exit codes and streams come back as a successful result', () =>
  withServer({}, async ({ client }) => {
    const cases = [
      { code: 'print(1+1)', exit: 0, stdout: '2\n', stderr: /^$/ },
      { code: 'raise RuntimeError("boom")', exit: 1, stdout: '', stderr: /Traceback[\s\S]*RuntimeError: boom\n$/ },
      { code: 'import sys\nprint("partial")\nsys.exit(7)', exit: 7, stdout: 'partial\n', stderr: /^$/ },
    ];
    for (const c of cases) {
      const r = await python(client, { code: c.code });
      assert.equal(r.isError, undefined, c.code);
      const out = r.structuredContent;
      assert.equal(out.exit_code, c.exit, c.code);
      assert.equal(out.stdout, c.stdout, c.code);
      assert.match(out.stderr, c.stderr, c.code);
      assert.match(out.message, new RegExp(`^Executed Python script \\(exit code ${c.exit}\\) in ${ELAPSED}$`));
      assert.equal(out.stdout_truncation, undefined);
      assert.deepEqual(JSON.parse(r.content[0].text), out);
    }
  }));

test('each dependency reaches uv as its own argument after --with', async () => {
  const logDir = mkdtempSync(join(tmpdir(), 'quenra-uv-log-'));
  const log = join(logDir, 'args.jsonl');
  try {
    await withServer({ env: { UV_STANDIN_LOG: log } }, async ({ client }) => {
      const code = 'import probe_greeting\nprint(probe_greeting.greet("e2e"))';
      const deps = ['probe-greeting >= 1.0', 'markitdown[all]'];
      const r = await python(client, { code, dependencies: deps });
      assert.equal(r.structuredContent.stdout, 'hello, e2e\n', r.structuredContent.stderr);
      const bad = await python(client, { code: 'print(1)', dependencies: ['no-such-package'] });
      assert.equal(bad.isError, undefined);
      assert.equal(bad.structuredContent.exit_code, 1);
      assert.match(bad.structuredContent.stderr, /no-such-package was not found in the package registry/);
      const runs = readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      assert.deepEqual(runs, [
        ['run', '--isolated', '--no-project', '--with', deps[0], '--with', deps[1], 'python', '-c', code],
        ['run', '--isolated', '--no-project', '--with', 'no-such-package', 'python', '-c', 'print(1)'],
      ]);
    });
  } finally {
    rmSync(logDir, { recursive: true, force: true });
  }
});

test('without uv the call answers with installation guidance; uv installed later is found without a restart', () =>
  withServer({ uv: false }, async ({ client, installUv, removeUv }) => {
    const missing = await python(client, { code: 'print(1)' });
    assert.equal(missing.isError, true);
    assert.equal(missing.structuredContent, undefined);
    const text = missing.content[0].text;
    assert.ok(text.startsWith('Not found: uv is not installed on this system.\n\n'), text);
    assert.match(text, /## Installation Options \(macOS and Linux\)\n\n\*\*Option 1: /);
    assert.match(text, /```sh\ncurl -LsSf https:\/\/astral\.sh\/uv\/install\.sh \| sh\n```/);
    assert.ok(text.endsWith('For more information, visit: https://docs.astral.sh/uv/'));
    // A failed look-up is not remembered.
    assert.equal((await python(client, { code: 'print(1)' })).isError, true);

    installUv();
    const found = await python(client, { code: 'print("found")' });
    assert.equal(found.structuredContent.stdout, 'found\n');

    // A successful look-up is remembered: with uv gone, the run fails to start instead.
    removeUv();
    const gone_ = await python(client, { code: 'print(1)' });
    assert.equal(gone_.isError, true);
    assert.match(gone_.content[0].text, /^IO error: failed to execute Python: /);
  }));

test('a timeout kills the whole tree and keeps the partial output', () =>
  withServer({}, async ({ client }) => {
    const code = [
      'import subprocess, time',
      'child = subprocess.Popen(["sleep", "300"])',
      'print(child.pid, flush=True)',
      'time.sleep(300)',
    ].join('\n');
    const r = await python(client, { code, timeout_secs: 1 });
    assert.equal(r.isError, true);
    assert.equal(r.content.length, 1);
    assert.equal(r.content[0].text, 'Timeout: timed out after 1s');
    assert.equal(r.structuredContent.exit_code, -1);
    const pid = Number(r.structuredContent.stdout.trim());
    assert.ok(pid > 0, r.structuredContent.stdout);
    assert.ok(await gone(pid), `child ${pid} survived the timeout`);
  }));

test('a cancelled call kills its tree and the server keeps serving', () =>
  withServer({}, async ({ client, tmp }) => {
    const pidFile = join(tmp, 'child.pid');
    const code = [
      'import subprocess, time',
      'child = subprocess.Popen(["sleep", "300"])',
      `open(${JSON.stringify(pidFile)}, "w").write(f"{child.pid}\\n")`,
      'time.sleep(300)',
    ].join('\n');
    const controller = new AbortController();
    const call = python(client, { code }, { signal: controller.signal });
    const pid = Number((await waitForFile(pidFile)).trim());
    controller.abort();
    await assert.rejects(call);
    assert.ok(await gone(pid), `child ${pid} survived the cancellation`);
    rmSync(pidFile);
    const r = await python(client, { code: 'print("still here")' });
    assert.equal(r.structuredContent.stdout, 'still here\n');
  }));

test('output beyond 1 MiB keeps its tail and the spill file holds the whole stream', () =>
  withServer({}, async ({ client, home }) => {
    const code = 'import sys\nfor i in range(200000): sys.stdout.write(f"{i:09d}\\n")';
    const r = await python(client, { code });
    const out = r.structuredContent;
    let whole = '';
    for (let i = 0; i < 200000; i++) whole += `${String(i).padStart(9, '0')}\n`;
    assert.equal(whole.length, 2000000);
    assert.equal(out.stdout, '[truncated]...\n' + whole.slice(whole.length - 1048576));
    assert.equal(out.stdout_truncation.truncated, true);
    const saved = out.stdout_truncation.saved_path;
    assert.equal(dirname(saved), join(home, '.quenra', 'output'));
    assert.match(basename(saved), /^python_stdout_\d+\.txt$/);
    assert.equal(readFileSync(saved, 'utf8'), whole);
    assert.equal(out.stderr_truncation, undefined);
    assert.match(out.message, new RegExp(`^Executed Python script \\(exit code 0\\) in ${ELAPSED} \\(output truncated\\)$`));
  }));

test('a stream whose escapes would overflow the reply budget is cut to fit and saved whole', () =>
  withServer({ env: { QUENRA_MAX_REPLY_BYTES: '65536' } }, async ({ client }) => {
    const r = await python(client, { code: 'print(\'"\' * 100000)' });
    const out = r.structuredContent;
    assert.equal(r.isError, undefined);
    assert.ok(out.stdout.startsWith('[truncated]...\n"'), out.stdout.slice(0, 40));
    assert.ok(JSON.stringify(r).length < 65536, `reply of ${JSON.stringify(r).length} bytes`);
    assert.equal(out.stdout_truncation.truncated, true);
    assert.equal(readFileSync(out.stdout_truncation.saved_path, 'utf8'), '"'.repeat(100000) + '\n');
  }));

test('arguments outside the schema are rejected before anything runs', () =>
  withServer({}, async ({ client }) => {
    for (const args of [{ code: 'print(1)', timeout_secs: 0 }, { code: 'print(1)', timeout_secs: 3601 }, {}, { code: 5 }]) {
      const r = await python(client, args);
      assert.equal(r.isError, true);
      assert.ok(r.content[0].text.startsWith('validating "arguments": '), r.content[0].text);
    }
    const blank = await python(client, { code: '  \n' });
    assert.equal(blank.content[0].text, "Validation error: the 'code' parameter is required");
    const nul = await python(client, { code: 'print(1)\u0000' });
    assert.equal(nul.content[0].text, "Validation error: the 'code' parameter must not contain NUL bytes");
  }));
