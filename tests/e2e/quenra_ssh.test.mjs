// The SSH tools through the real binary and the official client against the test services' sshd:
// the tool list, a remote command, a timeout, and sftp_transfer with its progress notifications.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

const env = process.env;
const skip = !env.QUENRA_TEST_SSH_PORT && env.CI !== 'true' && 'test services not started';

// A private home whose ~/.ssh/known_hosts vouches for the test sshd, and a configuration naming it.
async function withSsh(fn) {
  const home = makeHome({
    agent_tools: true,
    ssh_servers: [
      {
        name: 'box',
        host: env.QUENRA_TEST_SSH_HOST,
        port: Number(env.QUENRA_TEST_SSH_PORT),
        user: env.QUENRA_TEST_SSH_USER,
        key_file: env.QUENRA_TEST_SSH_KEY,
      },
    ],
  });
  mkdirSync(join(home.home, '.ssh'));
  writeFileSync(join(home.home, '.ssh', 'known_hosts'), readFileSync(env.QUENRA_TEST_SSH_KNOWN_HOSTS));
  const remote = `/home/${env.QUENRA_TEST_SSH_USER}/quenra-e2e-${process.pid}-${Date.now()}`;
  const { client } = await connectClient({ env: serverEnv(home) });
  const call = (name, args, options) => client.callTool({ name, arguments: args }, undefined, options);
  try {
    await fn({ client, call, home: home.home, remote });
  } finally {
    await client.close();
    rmSync(remote, { recursive: true, force: true });
    home.cleanup();
  }
}

test('the SSH tools are listed and shell_execute points to ssh_execute', { skip }, () =>
  withSsh(async ({ client, call }) => {
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    for (const name of ['ssh_list_connections', 'ssh_execute', 'sftp_transfer']) assert.ok(names.includes(name), name);
    const shell = tools.find((t) => t.name === 'shell_execute');
    assert.ok(shell.description.endsWith(' For remote machines use `ssh_execute`.'));
    const sftp = tools.find((t) => t.name === 'sftp_transfer');
    assert.deepEqual(sftp.inputSchema.properties.direction.enum, ['upload', 'download']);
    assert.equal(sftp.inputSchema.properties.sources.minItems, 1);
    const list = await call('ssh_list_connections', {});
    assert.equal(list.structuredContent.message, 'Found 1 SSH connection');
    assert.equal(list.structuredContent.connections[0].auth_method, 'key');
  }));

test('ssh_execute returns the exit code and streams, and a timeout its error with the output', { skip }, () =>
  withSsh(async ({ call }) => {
    const done = await call('ssh_execute', { connection: 'box', command: 'echo out; echo err >&2; exit 3' });
    assert.equal(done.isError, undefined);
    assert.equal(done.structuredContent.exit_code, 3);
    assert.equal(done.structuredContent.stdout, 'out\n');
    assert.equal(done.structuredContent.stderr, 'err\n');
    assert.match(done.structuredContent.message, /^Command completed with exit code 3, took \d+\.\d\ds$/);

    const started = Date.now();
    const late = await call('ssh_execute', { connection: 'box', command: 'echo begun; sleep 33.1', timeout_secs: 1 });
    assert.ok(Date.now() - started < 8000);
    assert.equal(late.isError, true);
    assert.equal(late.content[0].text, 'Timeout: timed out after 1s');
    assert.equal(late.structuredContent.stdout, 'begun\n');
    assert.equal(late.structuredContent.exit_code, -1);
    const check = await call('ssh_execute', { connection: 'box', command: "pgrep -f 'sleep 33[.]1' || echo none" });
    assert.equal(check.structuredContent.stdout, 'none\n');
  }));

test('sftp_transfer reports progress to a real client and moves the bytes both ways', { skip }, () =>
  withSsh(async ({ call, home, remote }) => {
    const mib = 1048576;
    const first = join(home, 'first.bin');
    const second = join(home, 'second.bin');
    const data = Buffer.alloc(16 * mib + 17, 7);
    writeFileSync(first, data);
    writeFileSync(second, data);
    const events = [];
    const up = await call(
      'sftp_transfer',
      { connection: 'box', direction: 'upload', sources: [first, second], destination: `${remote}/in` },
      { onprogress: (p) => events.push(p) },
    );
    assert.equal(up.isError, undefined, up.content[0].text);
    assert.equal(up.structuredContent.total_bytes, 2 * data.length);
    assert.deepEqual(up.structuredContent.items, [
      { path: 'first.bin', bytes: data.length },
      { path: 'second.bin', bytes: data.length },
    ]);
    const expected = [];
    for (const [i, name] of ['first.bin', 'second.bin'].entries()) {
      for (let m = 1; m <= 16; m++) {
        expected.push({ progress: i + (m * mib) / data.length, total: 2, message: `Transferring ${name}: ${m * mib}/${data.length} bytes` });
      }
      expected.push({ progress: i + 1, total: 2, message: `Uploaded ${name}` });
    }
    // The client handles notifications a tick after the lines they arrive in, and drops those that
    // come after the result in the same read; every report sent well before the result arrives.
    assert.ok(events.length > 17, `only ${events.length} reports arrived`);
    assert.deepEqual(events, expected.slice(0, events.length));

    const back = join(home, 'back');
    const down = await call('sftp_transfer', {
      connection: 'box',
      direction: 'download',
      sources: [`${remote}/in`],
      destination: back,
    });
    assert.equal(down.isError, undefined, down.content[0].text);
    // Entries come in the order the server lists them.
    const got = [...down.structuredContent.items].sort((a, b) => a.path.localeCompare(b.path));
    assert.deepEqual(got, [
      { path: 'in/first.bin', bytes: data.length },
      { path: 'in/second.bin', bytes: data.length },
    ]);
    assert.ok(readFileSync(join(back, 'in', 'second.bin')).equals(data));
  }));

test('a remote name with ".." and "\\" is refused by the download guard', { skip }, () =>
  withSsh(async ({ call, home, remote }) => {
    mkdirSync(`${remote}/tree`, { recursive: true });
    writeFileSync(`${remote}/tree/..\\escape.txt`, 'no');
    writeFileSync(`${remote}/tree/fine.txt`, 'yes');
    execFileSync('chown', ['-R', `${env.QUENRA_TEST_SSH_USER}:`, remote]);
    const dest = join(home, 'dl');
    const r = await call('sftp_transfer', { connection: 'box', direction: 'download', sources: [`${remote}/tree`], destination: dest });
    const refused = r.structuredContent.items.find((i) => i.error);
    assert.equal(refused.error.code, 'validation');
    assert.equal(refused.error.message, `refusing to write outside the download directory: ${remote}/tree/..\\escape.txt`);
    assert.equal(readFileSync(join(dest, 'tree', 'fine.txt'), 'utf8'), 'yes');
    assert.ok(!existsSync(join(dest, 'escape.txt')));
    assert.ok(!existsSync(join(home, 'escape.txt')));
  }));
