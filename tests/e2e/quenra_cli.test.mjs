// The quenra binary's command line, configuration errors and lifecycle, through real pipes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { makeHome, serverEnv, runQuenra, QUENRA } from './quenra_harness.mjs';

const initialize = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 't', version: '1' } },
}) + '\n';

test('--version and -v print the version line and read no configuration', async () => {
  // an unreadable configuration would fail the start if it were read
  const home = makeHome('{not json');
  try {
    for (const flag of ['--version', '-v']) {
      const r = await runQuenra([flag], { env: serverEnv(home) });
      assert.equal(r.code, 0);
      assert.match(r.stdout, /^quenra version \S+( \(built \S+\))?\n$/);
      assert.equal(r.stderr, '');
    }
  } finally { home.cleanup(); }
});

test('--help prints the usage on stdout', async () => {
  const home = makeHome();
  try {
    for (const flag of ['--help', '-h']) {
      const r = await runQuenra([flag], { env: serverEnv(home) });
      assert.equal(r.code, 0);
      assert.ok(r.stdout.startsWith('Quenra is a Model Context Protocol server that exposes documentation lookup'));
      assert.ok(r.stdout.includes('      --agent     Enable agent tools (filesystem access and shell execution)\n'));
      assert.ok(r.stdout.includes('  -v, --version   version for quenra\n'));
    }
  } finally { home.cleanup(); }
});

test('an unknown flag is an error with status 1 and nothing on stdout', async () => {
  const home = makeHome();
  try {
    const r = await runQuenra(['--bogus'], { env: serverEnv(home), input: initialize });
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, 'Error: unknown flag: --bogus\n');
  } finally { home.cleanup(); }
});

test('configuration errors stop the start before serving', async (t) => {
  const cases = [
    {
      name: 'port out of range',
      config: { databases: [{ name: 'main', kind: 'mysql', port: 70000 }] },
      stderr: 'Error: Configuration error: database "main": port 70000 out of range (1-65535)\n',
    },
    {
      name: 'byte-order mark',
      config: Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('{}')]),
      stderrStart: 'Error: Decode error: failed to parse config file ',
    },
    {
      name: 'empty file',
      config: '',
      stderrStart: 'Error: Decode error: failed to parse config file ',
    },
    {
      name: 'research context window below a real model window',
      config: { research: { provider: 'openai', model: 'm', api_key: 'k', context_window_tokens: 4000 } },
      stderr: 'Error: Configuration error: research.context_window_tokens must be at least 8000 (a real model context window), got 4000\n',
    },
    {
      name: 'advisor idle time of zero',
      config: { advisor: { provider: 'anthropic', model: 'm', api_key: 'k', idle_ttl_mins: 0 } },
      stderr: 'Error: Configuration error: advisor.idle_ttl_mins must be positive, got 0\n',
    },
    {
      name: 'negative advisor turn limit from the environment',
      config: {},
      env: { QUENRA_ADVISOR_MAX_TURNS: '-1' },
      stderr: 'Error: Configuration error: advisor.max_turns must be >= 0 (0 disables the limit), got -1\n',
    },
    {
      name: 'negative advisor tool-turn limit',
      config: { advisor: { max_tool_turns: -1 } },
      stderr: 'Error: Configuration error: advisor.max_tool_turns must be >= 0 (0 disables the limit), got -1\n',
    },
    {
      name: 'bad integer variable',
      config: {},
      env: { QUENRA_ADVISOR_MAX_TURNS: 'ten' },
      stderrStart: 'Error: Configuration error: invalid QUENRA_ADVISOR_MAX_TURNS="ten": ',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const home = makeHome(c.config);
      try {
        const r = await runQuenra([], { env: serverEnv(home, c.env), input: initialize });
        assert.equal(r.code, 1);
        assert.equal(r.stdout, '', 'nothing may reach stdout');
        if (c.stderr) assert.equal(r.stderr, c.stderr);
        else assert.ok(r.stderr.startsWith(c.stderrStart), r.stderr);
      } finally { home.cleanup(); }
    });
  }
});

test('AI settings at their bounds start the server', async () => {
  const home = makeHome({
    research: { provider: 'openai', model: 'm', api_key: 'k', context_window_tokens: 8000 },
    advisor: { provider: 'anthropic', model: 'm', api_key: 'k', max_turns: 0, max_tool_turns: 0, idle_ttl_mins: 1 },
  });
  try {
    const r = await runQuenra([], { env: serverEnv(home), input: initialize });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(JSON.parse(r.stdout.trim()).id, 1);
  } finally { home.cleanup(); }
});

test('a broken connection string never shows its password', async () => {
  const home = makeHome({});
  try {
    const env = serverEnv(home, { QUENRA_DATABASES: 'postgres://app:s3cr3t/pa?ss#wd@127.0.0.1:99999/db' });
    const r = await runQuenra([], { env, input: initialize });
    assert.equal(r.code, 1);
    assert.ok(r.stderr.startsWith('Error: Configuration error: invalid database DSN '), r.stderr);
    assert.ok(!r.stderr.includes('s3cr3t'), r.stderr);
    assert.ok(!r.stderr.includes('pa?ss'), r.stderr);
  } finally { home.cleanup(); }
});

test('closing stdin ends the server cleanly', async () => {
  const home = makeHome();
  try {
    const r = await runQuenra([], { env: serverEnv(home), input: initialize });
    assert.equal(r.code, 0);
    const answer = JSON.parse(r.stdout.trim());
    assert.equal(answer.id, 1);
    assert.equal(answer.result.serverInfo.name, 'quenra-mcp');
  } finally { home.cleanup(); }
});

test('SIGTERM while serving ends the process with status 0', async () => {
  const home = makeHome();
  try {
    const child = spawn(QUENRA, [], { env: serverEnv(home), stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stderr.on('data', (d) => (stderr += d));  // never let a full pipe block the server
    const answered = new Promise((resolve) => child.stdout.on('data', (d) => {
      stdout += d;
      if (stdout.includes('\n')) resolve();
    }));
    child.stdin.write(initialize);
    await answered;
    const closed = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    child.kill('SIGTERM');
    const r = await closed;
    assert.deepEqual(r, { code: 0, signal: null }, stderr);
  } finally { home.cleanup(); }
});
