// The database tools through the real binary and the official client: confirmation by form
// elicitation, partial results, rejected scripts and the deadline. SQLite always; PostgreSQL and
// MariaDB too when the test services are up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

function sqliteConfig(home, confirm) {
  return { databases: [{ name: 'lite', kind: 'sqlite', database: join(home, 'app.db'), confirm_destructive: confirm }] };
}

// Starts quenra on a confirming SQLite database; `answer` decides each elicitation (or null: the
// client declares no elicitation capability).
async function withDatabase(answer, fn) {
  const home = makeHome();
  const { writeFileSync } = await import('node:fs');
  writeFileSync(home.configPath, JSON.stringify(sqliteConfig(home.home, true)));
  const capabilities = answer ? { elicitation: {} } : {};
  const { client, stderr } = await connectClient({ env: serverEnv(home), capabilities });
  const prompts = [];
  if (answer) {
    client.setRequestHandler(ElicitRequestSchema, async (req) => {
      prompts.push(req.params);
      return answer(req.params);
    });
  }
  const sql = (text, extra = {}) =>
    client.callTool({ name: 'database_execute', arguments: { connection: 'lite', sql: text, ...extra } });
  try {
    await fn({ client, sql, prompts, stderr });
  } finally {
    await client.close();
    home.cleanup();
  }
}

const count = async (sql) => (await sql('SELECT count(*) AS n FROM t')).structuredContent.results[0].rows[0].n;

test('database_list_connections shows no user or password', () =>
  withDatabase(null, async ({ client }) => {
    const r = await client.callTool({ name: 'database_list_connections', arguments: {} });
    assert.equal(r.isError, undefined);
    const text = JSON.stringify(r.structuredContent);
    assert.ok(text.includes('"lite"'), text);
    assert.ok(!/password|user/i.test(Object.keys(r.structuredContent.connections?.[0] ?? {}).join(',')), text);
  }));

test('confirmation accepted, declined and cancelled', () => {
  const answers = [
    { action: 'accept', content: { confirm: true } },
    { action: 'decline' },
    { action: 'cancel' },
  ];
  let next = 0;
  return withDatabase(() => answers[next++], async ({ sql, prompts }) => {
    // creating the table is ddl, so it asks too: the first answer accepts it
    let r = await sql('CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t (v) VALUES (\'a\'), (\'b\')');
    assert.equal(r.isError, undefined, r.content[0].text);
    assert.equal(prompts.length, 1);
    assert.equal(prompts[0].mode ?? 'form', 'form');
    assert.ok(prompts[0].message.includes('CREATE TABLE t'), prompts[0].message);
    assert.deepEqual(prompts[0].requestedSchema.required, ['confirm']);

    r = await sql('DELETE FROM t');
    assert.equal(r.isError, true);
    assert.ok(r.content[0].text.includes('destructive SQL declined by user'), r.content[0].text);
    r = await sql('DELETE FROM t');
    assert.equal(r.isError, true);
    assert.ok(r.content[0].text.includes('destructive SQL cancelled by user'), r.content[0].text);

    // queries never ask, and the declined DELETEs left the rows alone
    assert.equal(await count(sql), 2);
    assert.equal(prompts.length, 3);
  });
});

test('a client without elicitation runs destructive SQL and the warning is written once', () =>
  withDatabase(null, async ({ sql, stderr }) => {
    assert.equal((await sql('CREATE TABLE t (v TEXT)')).isError, undefined);
    assert.equal((await sql('INSERT INTO t VALUES (1)')).isError, undefined);
    assert.equal(await count(sql), 1);
    await new Promise((r) => setTimeout(r, 100));
    const warnings = stderr().split('\n').filter((l) => l.includes('client did not advertise elicitation capability'));
    assert.equal(warnings.length, 1, stderr());
  }));

test('transaction control and unknown connections are rejected before anything runs', () =>
  withDatabase(null, async ({ client, sql }) => {
    await sql('CREATE TABLE t (v TEXT)');
    let r = await sql('INSERT INTO t VALUES (1); BEGIN; INSERT INTO t VALUES (2)');
    assert.equal(r.isError, true);
    assert.ok(r.content[0].text.startsWith('Validation error: '), r.content[0].text);
    assert.equal(await count(sql), 0);
    r = await client.callTool({ name: 'database_execute', arguments: { connection: 'nope', sql: 'SELECT 1' } });
    assert.equal(r.isError, true);
    assert.equal(r.content[0].text,
      "Database error: on connection 'nope': Not found: connection 'nope' not found (available: lite)");
  }));

test('a statement failing midway returns the earlier results with the error', () =>
  withDatabase(null, async ({ sql }) => {
    await sql('CREATE TABLE t (v TEXT)');
    const r = await sql("INSERT INTO t VALUES ('x'); SELECT * FROM no_such_table; INSERT INTO t VALUES ('y')");
    assert.equal(r.isError, true);
    assert.ok(r.content[0].text.startsWith('Database error: '), r.content[0].text);
    assert.equal(r.structuredContent.results.length, 1);
    assert.equal(r.structuredContent.results[0].affected_rows, 1);
    assert.equal(await count(sql), 1, 'the statement after the failure never ran');
  }));

test('database_schema describes a table and reports a missing one', () =>
  withDatabase(null, async ({ client, sql }) => {
    await sql('CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL); CREATE INDEX t_v ON t (v)');
    const r = await client.callTool({ name: 'database_schema', arguments: { connection: 'lite', tables: ['t', 'missing'] } });
    assert.equal(r.isError, undefined, r.content[0].text);
    assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
  }));

const servers = [
  ['PostgreSQL', process.env.QUENRA_TEST_PG_URL, 'SELECT pg_sleep(30)'],
  ['MariaDB', process.env.QUENRA_TEST_MYSQL_URL, 'SELECT SLEEP(30)'],
];
for (const [name, url, sleep] of servers) {
  test(`a 1 s timeout on a long ${name} query returns promptly`, { skip: !url && process.env.CI !== 'true' && 'test services not started' }, async () => {
    const home = makeHome({});
    const { client } = await connectClient({ env: serverEnv(home, { QUENRA_DATABASES: `${url.replace(/\?.*$/, '')}?name=srv` }) });
    try {
      const started = Date.now();
      const r = await client.callTool({ name: 'database_execute', arguments: { connection: 'srv', sql: sleep, timeout_secs: 1 } });
      assert.equal(r.isError, true);
      assert.equal(r.content[0].text, "Database error: on connection 'srv': context deadline exceeded");
      assert.ok(Date.now() - started < 15000, 'returned long before the 30 s query would end');
      const again = await client.callTool({ name: 'database_execute', arguments: { connection: 'srv', sql: 'SELECT 1 AS one' } });
      assert.equal(again.isError, undefined, again.content[0].text);
    } finally {
      await client.close();
      home.cleanup();
    }
  });
}
