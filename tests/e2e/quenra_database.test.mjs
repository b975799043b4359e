// The database tools through the real binary and the official client: confirmation by form
// elicitation, partial results, rejected scripts and the deadline. SQLite always; PostgreSQL and
// MariaDB too when the test services are up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { QUENRA, makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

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

// ------------------------------------------------------------------------------------------------
// Reading SQL as each engine reads it, sessions, values and reply size: PostgreSQL and MariaDB
// connections from the test services (confirming and not), SQLite files in a private home.

const pgURL = process.env.QUENRA_TEST_PG_URL;
const myURL = process.env.QUENRA_TEST_MYSQL_URL;
const noServices = (url) => !url && process.env.CI !== 'true' && 'test services not started';
const unique = `${process.pid}_${Date.now() % 100000}`;

// The service's URL without its query, with the connection's name and settings.
function dsn(url, query) {
  const [base, own = ''] = url.split('?');
  return `${base}?${[own, query].filter(Boolean).join('&')}`;
}

// Starts quenra with the connections of `config` (SQLite files; a function of the home directory)
// and the server DSNs; `answer` decides each elicitation (or null: no elicitation capability).
async function withServer({ config = {}, dsns = [], answer = null }, fn) {
  const home = makeHome();
  const { writeFileSync } = await import('node:fs');
  writeFileSync(home.configPath, JSON.stringify(typeof config === 'function' ? config(home.home) : config));
  const extra = dsns.length ? { QUENRA_DATABASES: dsns.join(';') } : {};
  const capabilities = answer ? { elicitation: {} } : {};
  const { client, stderr } = await connectClient({ env: serverEnv(home, extra), capabilities });
  const prompts = [];
  if (answer) {
    client.setRequestHandler(ElicitRequestSchema, async (req) => {
      prompts.push(req.params.message);
      return answer(req.params);
    });
  }
  const run = (connection, sql, extraArgs = {}) =>
    client.callTool({ name: 'database_execute', arguments: { connection, sql, ...extraArgs } }, undefined, { timeout: 120000 });
  try {
    await fn({ client, run, prompts, stderr, home });
  } finally {
    await client.close();
    home.cleanup();
  }
}

const ok = (r) => {
  assert.equal(r.isError, undefined, r.content?.[0]?.text);
  return r.structuredContent;
};
const rowsOf = (r) => ok(r).results.at(-1).rows ?? [];

const declined = 'Validation error: destructive SQL declined by user';

// Spellings that ran without confirmation while the text was read differently from the engine;
// each now asks, and the answer "decline" leaves the rows in place.
const bypasses = {
  sqlite: [
    '\ufeffDELETE FROM $T',
    '\u200bDELETE FROM $T',
    '/* a /* b */ DELETE FROM $T',
    "ATTACH DATABASE ':memory:' AS x",
    'PRAGMA journal_mode = DELETE',
    "SELECT 1; VACUUM INTO '/dev/null'",
  ],
  postgres: [
    "SELECT E'\\''; DELETE FROM $T; --'",
    'SELECT $é$ ; $é$; DELETE FROM $T',
    "COMMENT ON TABLE $T IS 'x'",
    'REINDEX TABLE $T',
    'EXECUTE p',
  ],
  mariadb: [
    '/*!DELETE*/ FROM $T',
    '/*!50000 DELETE FROM $T */',
    '/*M!100100 DELETE FROM $T */',
    'SET STATEMENT max_statement_time = 10 FOR DELETE FROM $T',
    'SELECT 1 --x\n; DELETE FROM $T',
    "SELECT * FROM $T INTO OUTFILE '/tmp/quenra_never'",
    'SET GLOBAL max_connections = 150',
  ],
};

test('every spelling of a write asks, and a refusal leaves the rows in place', () => {
  const table = `quenra_e2e_bypass_${unique}`;
  const config = (home) => ({ databases: [{ name: 'sqlite', kind: 'sqlite', database: join(home, 'bypass.db'), confirm_destructive: true }] });
  const dsns = [
    pgURL && dsn(pgURL, 'name=postgres&confirm_destructive=true'),
    myURL && dsn(myURL, 'name=mariadb&confirm_destructive=true'),
  ].filter(Boolean);
  let accept = true;
  const answer = () => (accept ? { action: 'accept', content: { confirm: true } } : { action: 'decline' });
  return withServer({ config, dsns, answer }, async ({ run, prompts }) => {
    for (const connection of ['sqlite', pgURL && 'postgres', myURL && 'mariadb'].filter(Boolean)) {
      accept = true;
      ok(await run(connection, `DROP TABLE IF EXISTS ${table}; CREATE TABLE ${table} (i INT); INSERT INTO ${table} VALUES (1), (2)`));
      accept = false;
      for (const sql of bypasses[connection]) {
        const asked = prompts.length;
        const r = await run(connection, sql.replaceAll('$T', table));
        assert.equal(prompts.length, asked + 1, `${connection}: ${sql} asked`);
        assert.equal(r.isError, true, `${connection}: ${sql}`);
        assert.equal(r.content[0].text, declined, `${connection}: ${sql}`);
        const count = rowsOf(await run(connection, `SELECT COUNT(*) AS n FROM ${table}`))[0].n;
        assert.equal(Number(count), 2, `${connection}: ${sql} left the rows`);
      }
      accept = true;
      ok(await run(connection, `DROP TABLE ${table}`));
    }
  });
});

test('COPY with the client and a NUL in sql are refused before anything runs', { skip: noServices(pgURL) }, () =>
  withServer({ dsns: [dsn(pgURL, 'name=pg')] }, async ({ run }) => {
    const started = Date.now();
    for (const [sql, message] of [
      ['SELECT 1; COPY (SELECT 1) TO STDOUT', 'Validation error: COPY to or from the client is not supported; use COPY with a server file or INSERT … SELECT'],
      ['COPY pg_class FROM stdin', 'Validation error: COPY to or from the client is not supported; use COPY with a server file or INSERT … SELECT'],
      ['SELECT 1\u0000; SELECT pg_sleep(30)', "Validation error: the 'sql' parameter must not contain a NUL character"],
    ]) {
      const r = await run('pg', sql, { timeout_secs: 5 });
      assert.equal(r.isError, true, sql);
      assert.equal(r.content[0].text, message);
    }
    assert.ok(Date.now() - started < 5000, 'each refusal came at once');
  }));

test('a NUL in sql is refused on SQLite too', () =>
  withServer({ config: { databases: [{ name: 'lite', kind: 'sqlite', database: ':memory:' }] } }, async ({ run }) => {
    const r = await run('lite', 'SELECT 1\u0000 x', { timeout_secs: 2 });
    assert.equal(r.isError, true);
    assert.equal(r.content[0].text, "Validation error: the 'sql' parameter must not contain a NUL character");
  }));

test('session settings do not reach the next call on PostgreSQL', { skip: noServices(pgURL) }, () =>
  withServer({ dsns: [dsn(pgURL, 'name=pg')] }, async ({ run }) => {
    ok(await run('pg', 'SET search_path = pg_catalog'));
    assert.deepEqual(rowsOf(await run('pg', 'SHOW search_path')), [{ search_path: '"$user", public' }]);
    ok(await run('pg', "SELECT set_config('application_name', 'changed', false)"));
    assert.notEqual(rowsOf(await run('pg', 'SHOW application_name'))[0].application_name, 'changed');
  }));

test('MariaDB: SET autocommit is refused, and what a call leaves in its session is gone', { skip: noServices(myURL) }, () =>
  withServer({ dsns: [dsn(myURL, 'name=my')] }, async ({ run }) => {
    const table = `quenra_e2e_session_${unique}`;
    const proc = `${table}_p`;
    let r = await run('my', `CREATE TABLE ${table} (i INT); SET autocommit = 0`);
    assert.equal(r.isError, true);
    assert.ok(r.content[0].text.startsWith('Validation error: transaction control statement (SET AUTOCOMMIT) is not supported'), r.content[0].text);
    ok(await run('my', 'SET @quenra_probe := 5'));
    assert.deepEqual(rowsOf(await run('my', 'SELECT @quenra_probe AS v')), [{ v: null }]);
    // a procedure that leaves a transaction open: its work is rolled back and the call says so
    ok(await run('my', `CREATE TABLE ${table} (i INT); CREATE PROCEDURE ${proc}() BEGIN START TRANSACTION; INSERT INTO ${table} VALUES (9); END`));
    r = await run('my', `CALL ${proc}()`);
    assert.equal(r.isError, true);
    assert.match(r.content[0].text, /left a transaction open, so it was rolled back/);
    ok(await run('my', `INSERT INTO ${table} VALUES (1)`));
    assert.deepEqual(rowsOf(await run('my', `SELECT i FROM ${table}`)), [{ i: 1 }]);
    ok(await run('my', `DROP PROCEDURE ${proc}; DROP TABLE ${table}`));
  }));

test('a file written by mariadb-dump --routines --triggers runs', { skip: noServices(myURL) }, async () => {
  const { readFileSync } = await import('node:fs');
  const name = `quenra_dump_${unique}`;
  const dump = readFileSync(new URL('../db/fixtures/mariadb_dump.sql', import.meta.url), 'utf8').replaceAll('quenra_dump', name);
  await withServer({ dsns: [dsn(myURL, 'name=my')] }, async ({ run }) => {
    const out = ok(await run('my', dump));
    assert.ok(out.statement_count > 40, out.message);
    ok(await run('my', `CALL \`${name}_add\`('a')`));
    assert.deepEqual(rowsOf(await run('my', `SELECT v, n FROM ${name}_probe ORDER BY id`)),
      [{ v: 'x;y', n: 3 }, { v: 'a;0', n: 3 }, { v: 'a;1', n: 3 }]);
    ok(await run('my', `DROP PROCEDURE \`${name}_add\`; DROP TABLE ${name}_probe`));
  });
});

test('values without a JSON form come back exactly', () => {
  const oddName = 'a?b#c%41 d.db';
  const config = (home) => ({ databases: [{ name: 'lite', kind: 'sqlite', database: join(home, oddName) }] });
  const dsns = [pgURL && dsn(pgURL, 'name=pg'), myURL && dsn(myURL, 'name=my')].filter(Boolean);
  return withServer({ config, dsns }, async ({ run, client, home }) => {
    const { existsSync } = await import('node:fs');
    ok(await run('lite', 'CREATE TABLE v (f REAL, b BOOLEAN); INSERT INTO v VALUES (9e999, 1), (-9e999, 2)'));
    assert.ok(existsSync(join(home.home, oddName)), 'the file of exactly that name');
    const cases = [['lite', 'SELECT f, b FROM v ORDER BY rowid', [{ f: 'Infinity', b: true }, { f: '-Infinity', b: 2 }]]];
    if (pgURL) {
      cases.push(['pg', "SELECT 'NaN'::float8 AS a, 'Infinity'::float4 AS b, '-Infinity'::float8 AS c, 'NaN'::numeric AS d",
        [{ a: 'NaN', b: 'Infinity', c: '-Infinity', d: 'NaN' }]]);
    }
    for (const [connection, sql, want] of cases) assert.deepEqual(rowsOf(await run(connection, sql)), want, sql);
    if (myURL) {
      const table = `quenra_e2e_defaults_${unique}`;
      ok(await run('my', `CREATE TABLE ${table} (a INT, b VARCHAR(10) DEFAULT 'it''s', c INT DEFAULT 5)`));
      const r = await client.callTool({ name: 'database_schema', arguments: { connection: 'my', tables: [table] } });
      const columns = ok(r).table_schemas[0].schema.columns;
      assert.deepEqual(columns.map((c) => c.default ?? null), [null, "it's", '5']);
      ok(await run('my', `DROP TABLE ${table}`));
    }
  });
});

test('100000 wide rows fit in a reply the client reads', () =>
  withServer({ config: { databases: [{ name: 'lite', kind: 'sqlite', database: ':memory:' }] } }, async ({ run }) => {
    const r = await run('lite',
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) SELECT i, printf('%0300d', i) AS pad FROM c",
      { max_rows: 100000 });
    const out = ok(r);
    const result = out.results[0];
    assert.deepEqual(result.truncation, { truncated: true });
    assert.equal(result.row_count, result.rows.length);
    assert.ok(result.rows.length > 1000 && result.rows.length < 100000, String(result.rows.length));
    assert.ok(r.content[0].text.length + JSON.stringify(out).length < 8 * 1024 * 1024);
  }));

// The official client sends only the three actions the protocol names; another client may send
// anything, so this test speaks the protocol itself.
test('an unknown elicitation action is refused by name', async (t) => {
  const { spawn } = await import('node:child_process');
  const home = makeHome({ databases: [{ name: 'lite', kind: 'sqlite', database: ':memory:', confirm_destructive: true }] });
  const child = spawn(QUENRA, [], { env: serverEnv(home), stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let buffer = '';
  let wake = () => {};
  child.stdout.on('data', (d) => {
    buffer += d;
    for (let i; (i = buffer.indexOf('\n')) >= 0; buffer = buffer.slice(i + 1)) lines.push(JSON.parse(buffer.slice(0, i)));
    wake();
  });
  const send = (m) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\n');
  const next = async (match) => {
    for (;;) {
      const i = lines.findIndex(match);
      if (i >= 0) return lines.splice(i, 1)[0];
      await new Promise((r) => { wake = r; setTimeout(r, 200); });
    }
  };
  try {
    send({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: { elicitation: {} }, clientInfo: { name: 'raw', version: '1' } } });
    await next((m) => m.id === 1);
    send({ method: 'notifications/initialized' });
    send({ id: 2, method: 'tools/call', params: { name: 'database_execute', arguments: { connection: 'lite', sql: 'CREATE TABLE t (i INT)' } } });
    const ask = await next((m) => m.method === 'elicitation/create');
    send({ id: ask.id, result: { action: 'dismiss' } });
    const reply = await next((m) => m.id === 2);
    const text = reply.result.content[0].text;
    assert.equal(text, 'Validation error: unrecognised elicitation action "dismiss"');
  } finally {
    child.kill();
    home.cleanup();
  }
});

// The PostgreSQL client library (with its Kerberos, LDAP and TLS libraries) is loaded on the first
// PostgreSQL connection, not at start.
test('the PostgreSQL client library is loaded on first use, not at start', { skip: noServices(pgURL) }, async () => {
  const { readFileSync } = await import('node:fs');
  const home = makeHome();
  const { client, transport } = await connectClient({ env: serverEnv(home, { QUENRA_DATABASES: dsn(pgURL, 'name=pg') }) });
  const mapped = (name) => readFileSync(`/proc/${transport.pid}/maps`, 'utf8').includes(name);
  try {
    assert.equal(mapped('libpq.so'), false);
    assert.equal(mapped('libcurl.so'), false);
    const r = await client.callTool({ name: 'database_execute', arguments: { connection: 'pg', sql: 'SELECT 1 AS one' } });
    assert.deepEqual(rowsOf(r), [{ one: 1 }]);
    assert.equal(mapped('libpq.so'), true);
  } finally {
    await client.close();
    home.cleanup();
  }
});
