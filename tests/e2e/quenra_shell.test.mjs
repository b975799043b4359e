// shell_execute through the real binary and the official client, which checks every structured
// result against the tool's output schema.
import { test } from 'node:test';
import assert from 'node:assert/strict';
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
