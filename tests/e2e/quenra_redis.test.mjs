// The Redis tools through the real binary and the official client, on the test services' Redis:
// plain with a password, the ACL user, TLS with the test CA, and a database from the string.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

const env = process.env;
const skip = !env.QUENRA_TEST_REDIS_URL && env.CI !== 'true' && 'test services not started';
const key = (what) => `app:e2e:${process.pid}:${Date.now()}:${what}`;
const withName = (url, name) => `${url}${url.includes('?') ? '&' : '?'}name=${name}`;

async function withRedis(fn, { caTrusted = true } = {}) {
  const home = makeHome();
  const db4 = env.QUENRA_TEST_REDIS_URL.replace(/\/\d+$/, '/4');
  const redis = [
    withName(env.QUENRA_TEST_REDIS_URL, 'main'),
    withName(env.QUENRA_TEST_REDIS_ACL_URL, 'acl'),
    withName(env.QUENRA_TEST_REDIS_TLS_URL, 'tls'),
    withName(db4, 'four'),
    withName(env.QUENRA_TEST_REDIS_URL.replace(/:[^:@/]+@/, ':wrong-secret-pw@'), 'wrong'),
  ].join(';');
  const extra = { QUENRA_REDIS: redis, ...(caTrusted ? { SSL_CERT_FILE: env.QUENRA_TEST_REDIS_CA } : {}) };
  const { client } = await connectClient({ env: serverEnv(home, extra) });
  const run = (command, connection = 'main', more = {}) =>
    client.callTool({ name: 'redis_execute', arguments: { connection, command, ...more } });
  try {
    await fn({ client, run });
  } finally {
    await client.close();
    home.cleanup();
  }
}

const ok = (r) => {
  assert.equal(r.isError, undefined, r.content[0].text);
  assert.equal(r.content[0].text, JSON.stringify(r.structuredContent));
  return r.structuredContent.result;
};
const failed = (r) => {
  assert.equal(r.isError, true, JSON.stringify(r));
  return r.content[0].text;
};

test('the Redis tools are listed with their schemas', { skip }, () =>
  withRedis(async ({ client }) => {
    const { tools } = await client.listTools();
    const execute = tools.find((t) => t.name === 'redis_execute');
    assert.ok(tools.some((t) => t.name === 'redis_list_connections'));
    assert.deepEqual(execute.inputSchema.required, ['connection', 'command']);
    assert.equal(execute.inputSchema.properties.timeout_secs.minimum, 1);
    assert.equal(execute.inputSchema.properties.timeout_secs.maximum, 3600);
    assert.equal(execute.annotations.destructiveHint, true);
    const r = await client.callTool({ name: 'redis_list_connections', arguments: {} });
    assert.equal(r.structuredContent.message, 'Found 5 Redis connections');
    assert.deepEqual(r.structuredContent.connections.map((c) => c.name), ['acl', 'four', 'main', 'tls', 'wrong']);
    assert.ok(!r.content[0].text.includes('pw'), r.content[0].text);
  }));

test('values of every kind come back as JSON', { skip }, () =>
  withRedis(async ({ run }) => {
    const k = key('kinds');
    assert.equal(ok(await run(`SET ${k}:s "hello world"`)), 'OK');
    assert.equal(ok(await run(`GET ${k}:s`)), 'hello world');
    assert.equal(ok(await run(`GET ${k}:missing`)), null);
    ok(await run(`HSET ${k}:h name ann age 7`));
    assert.deepEqual(ok(await run(`HGETALL ${k}:h`)), { name: 'ann', age: '7' });
    ok(await run(`RPUSH ${k}:l a b`));
    assert.deepEqual(ok(await run(`LRANGE ${k}:l 0 -1`)), ['a', 'b']);
    // integers beyond 2^53 keep every digit on the wire
    ok(await run(`SET ${k}:n 9007199254740993`));
    const incr = await run(`INCR ${k}:n`);
    assert.ok(incr.content[0].text.includes('"result":9007199254740994'), incr.content[0].text);
    // bytes that are not UTF-8, written by a script: \\255 in the command is \255 for Lua
    ok(await run(`EVAL "redis.call('SET', KEYS[1], '\\\\255\\\\254') return 1" 1 ${k}:bin`));
    assert.deepEqual(ok(await run(`GET ${k}:bin`)), { type: 'binary', base64: '//4=' });
    const wrong = failed(await run(`LPUSH ${k}:s x`));
    assert.equal(wrong, "Redis error: on connection 'main': WRONGTYPE Operation against a key holding the wrong kind of value");
    assert.equal(failed(await run('SET k "open')), 'Validation error: unclosed quote in command');
    ok(await run(`DEL ${k}:s ${k}:h ${k}:l ${k}:n ${k}:bin`));
  }));

test('ACL user, TLS, database number and a wrong password', { skip }, () =>
  withRedis(async ({ run }) => {
    const k = key('where');
    assert.equal(ok(await run(`SET ${k} acl`, 'acl')), 'OK');
    assert.ok(failed(await run('GET outside:key', 'acl')).includes('NOPERM'));
    assert.equal(ok(await run('PING', 'tls')), 'PONG');
    assert.equal(ok(await run(`SET ${k} four`, 'four')), 'OK');
    assert.equal(ok(await run(`GET ${k}`, 'main')), 'acl');
    assert.equal(ok(await run(`GET ${k}`, 'four')), 'four');
    const text = failed(await run('PING', 'wrong'));
    assert.ok(text.startsWith("Redis error: on connection 'wrong': failed to connect to Redis 'wrong': WRONGPASS"), text);
    assert.ok(!text.includes('wrong-secret-pw'), text);
    ok(await run(`DEL ${k}`, 'main'));
    ok(await run(`DEL ${k}`, 'four'));
  }));

test('a TLS server whose CA is not trusted is refused', { skip }, () =>
  withRedis(
    async ({ run }) => {
      const text = failed(await run('PING', 'tls'));
      assert.ok(text.includes("failed to connect to Redis 'tls': tls: certificate verify failed: "), text);
    },
    { caTrusted: false },
  ));

test('a BLPOP with a 1 s timeout returns promptly, and the session goes on', { skip }, () =>
  withRedis(async ({ run }) => {
    ok(await run('PING'));
    const begin = Date.now();
    const text = failed(await run(`BLPOP ${key('empty')} 0`, 'main', { timeout_secs: 1 }));
    const took = Date.now() - begin;
    assert.equal(text, "Redis error: on connection 'main': context deadline exceeded");
    assert.ok(took < 5000, `took ${took} ms`);
    assert.equal(ok(await run('PING')), 'PONG');
  }));

test('32 concurrent calls on one connection name', { skip }, () =>
  withRedis(async ({ run }) => {
    const k = key('counter');
    const results = await Promise.all(Array.from({ length: 32 }, () => run(`INCR ${k}`)));
    results.forEach(ok);
    assert.deepEqual(results.map((r) => r.structuredContent.result).sort((a, b) => a - b), Array.from({ length: 32 }, (_, i) => i + 1));
    ok(await run(`DEL ${k}`));
  }));
