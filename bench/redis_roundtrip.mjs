// redis_execute round trips through the quenra binary, measured with the official TypeScript SDK,
// side by side with a bare MCP ping to the same process and with redis-benchmark against the same
// Redis server, in alternating rounds so that drift of the machine hits every side alike.
//
//   node redis_roundtrip.mjs QUENRA_BINARY
//   env: QUENRA_TEST_REDIS_URL, QUENRA_TEST_REDIS_HOST/_PORT/_PASSWORD (bench/redis_bench.sh sets them)
//   REDIS_BENCH_ROUNDS (3), REDIS_BENCH_CALLS (5000 per kind and round), REDIS_BENCH_N (10000)

import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const ROUNDS = Number(process.env.REDIS_BENCH_ROUNDS ?? 3);
const CALLS = Number(process.env.REDIS_BENCH_CALLS ?? 5000);
const N = Number(process.env.REDIS_BENCH_N ?? 10000);
const WARMUP = 1000;
const env = process.env;
const binary = process.argv[2];
if (!binary || !env.QUENRA_TEST_REDIS_URL) {
  console.error('usage: QUENRA_TEST_REDIS_URL=... node redis_roundtrip.mjs QUENRA_BINARY');
  process.exit(2);
}

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const key = `app:bench:${process.pid}`;
const value = 'v'.repeat(3);  // redis-benchmark's default payload is 3 bytes

async function timeEach(n, fn) {
  const samples = [];
  for (let i = 0; i < n; i++) {
    const begin = nowMs();
    await fn();
    samples.push(nowMs() - begin);
  }
  return samples;
}

// redis-benchmark's average and median latency in ms for GET and SET, from its CSV output.
function redisBenchmark() {
  const out = execFileSync('redis-benchmark', ['-h', env.QUENRA_TEST_REDIS_HOST, '-p', env.QUENRA_TEST_REDIS_PORT,
    '-a', env.QUENRA_TEST_REDIS_PASSWORD, '--dbnum', '9', '-c', '1', '-n', String(N), '-t', 'get,set', '--csv'],
  { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const rows = {};
  for (const line of out.trim().split('\n').slice(1)) {
    const cells = line.split(',').map((c) => c.replaceAll('"', ''));
    rows[cells[0]] = { avg: Number(cells[2]), p50: Number(cells[4]) };
  }
  return rows;
}

const home = mkdtempSync(join(tmpdir(), 'quenra-redis-bench-'));
const transport = new StdioClientTransport({
  command: binary,
  env: { PATH: env.PATH, HOME: home, QUENRA_CONFIG_PATH: join(home, 'none.json'), QUENRA_REDIS: `${env.QUENRA_TEST_REDIS_URL}?name=bench` },
  stderr: 'inherit',
});
const client = new Client({ name: 'redis-bench', version: '1.0.0' }, { capabilities: {} });
await client.connect(transport);
await client.listTools();  // the client checks structured output against the listed schema

const elapsed = { GET: [], SET: [] };  // the command's own time as the tool reports it, in ms
const call = async (command) => {
  const r = await client.callTool({ name: 'redis_execute', arguments: { connection: 'bench', command } });
  if (r.isError) throw new Error(r.content[0].text);
  elapsed[command.slice(0, 3)]?.push(parseFloat(r.structuredContent.elapsed));
};
const kinds = {
  ping: () => client.ping(),
  // a tools/call that does no I/O: what the protocol and the tool layers cost by themselves
  list: async () => {
    const r = await client.callTool({ name: 'redis_list_connections', arguments: {} });
    if (r.isError) throw new Error(r.content[0].text);
  },
  get: () => call(`GET ${key}`),
  set: () => call(`SET ${key} ${value}`),
};
await call(`SET ${key} ${value}`);
for (const fn of Object.values(kinds)) await timeEach(WARMUP, fn);
elapsed.GET.length = 0;
elapsed.SET.length = 0;

const samples = { ping: [], list: [], get: [], set: [] };
const rb = { GET: [], SET: [] };
for (let round = 0; round < ROUNDS; round++) {
  for (const [name, fn] of Object.entries(kinds)) samples[name].push(...(await timeEach(CALLS, fn)));
  const r = redisBenchmark();
  rb.GET.push(r.GET);
  rb.SET.push(r.SET);
}
await call(`DEL ${key}`);
await client.close();
rmSync(home, { recursive: true, force: true });

const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const us = (ms) => (ms * 1000).toFixed(1);

const row = (name, xs) => [name, us(mean(xs)), us(quantile(xs, 0.5)), us(quantile(xs, 0.99))];
const rbRow = (name, rs) => [name, us(mean(rs.map((r) => r.avg))), us(mean(rs.map((r) => r.p50))), ''];
const table = [
  ['round trip', 'mean us', 'p50 us', 'p99 us'],
  row('MCP ping', samples.ping),
  row('redis_list_connections', samples.list),
  row('redis_execute GET', samples.get),
  row('redis_execute SET', samples.set),
  row('  its "elapsed" (GET)', elapsed.GET),
  rbRow('redis-benchmark GET', rb.GET),
  rbRow('redis-benchmark SET', rb.SET),
];
const widths = table[0].map((_, i) => Math.max(...table.map((r) => r[i].length)));
console.log(`${ROUNDS} rounds of ${CALLS} sequential calls per kind; redis-benchmark -c 1 -n ${N} -t get,set per round`);
for (const r of table) console.log(r.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  '));

const redisGet = mean(rb.GET.map((r) => r.avg));
const budget = mean(samples.ping) + 1.5 * redisGet;
const got = mean(samples.get);
console.log(`\ntarget: redis_execute GET <= MCP ping + 1.5 x redis-benchmark GET = ${us(mean(samples.ping))} + 1.5 x ${us(redisGet)}` +
  ` = ${us(budget)} us; measured ${us(got)} us (mean): ${got <= budget ? 'met' : 'MISSED'}`);
const over = (a, b) => `${us(mean(samples[a]) - mean(samples[b]))} us mean, ${us(quantile(samples[a], 0.5) - quantile(samples[b], 0.5))} us at p50`;
console.log(`redis_execute GET over MCP ping: ${over('get', 'ping')}`);
console.log(`redis_execute GET over redis_list_connections (the Redis part of a call): ${over('get', 'list')}`);
