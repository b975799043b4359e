// web_search against the local fake of the web-search service, side by side with curl making the
// same requests:
//   - quenra: 1000 sequential web_search calls through the official MCP client (one kept connection
//     to the fake inside quenra);
//   - quenra, no HTTP: the same number of calls that fail validation in the handler, i.e. what the
//     MCP round trip alone costs, and list_dir of a small folder, a local call whose structured result
//     is about as large as web_search's (what a structured result adds to the round trip);
//   - curl, one process per request (a new process and connection each time);
//   - curl, one process with all URLs in sequence (one kept connection; per-request time_total);
//   - curl --parallel with all URLs (throughput).
//
//   node web_search_bench.mjs QUENRA_BINARY FAKE_BASE_URL API_KEY
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [quenra, base, key] = process.argv.slice(2);
const N = Number(process.env.WEB_BENCH_CALLS ?? 1000);
const WARMUP = 100;
const QUERY = { query: 'bench', max_results: 5 };
const BODY = JSON.stringify(QUERY);  // what web_search sends for these arguments
const HEADERS = ['Content-Type: application/json', 'Accept: application/json', `Authorization: Bearer ${key}`];

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p90: at(0.9), p99: at(0.99), n: s.length };
}
const fmt = (ms) => `${(ms * 1000).toFixed(0).padStart(6)} µs`;
function row(name, st, note = '') {
  console.log(`${name.padEnd(44)} median ${fmt(st.median)}  p90 ${fmt(st.p90)}  p99 ${fmt(st.p99)}  ${note}`);
}

async function timeEach(n, fn) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t = nowMs();
    await fn(i);
    out.push(nowMs() - t);
  }
  return out;
}

// ---- quenra ----
const home = mkdtempSync(join(tmpdir(), 'quenra-web-bench-'));
writeFileSync(join(home, 'config.json'), '{}');
const transport = new StdioClientTransport({
  command: quenra,
  args: ['--agent'],
  env: { PATH: process.env.PATH, HOME: home, QUENRA_CONFIG_PATH: join(home, 'config.json'),
         QUENRA_WEB_SEARCH_API_KEY: key, QUENRA_TEST_WEB_SEARCH_BASE_URL: base },
  stderr: 'inherit',
});
const client = new Client({ name: 'web-bench', version: '1.0.0' }, { capabilities: {} });
await client.connect(transport);
const search = async () => {
  const r = await client.callTool({ name: 'web_search', arguments: QUERY });
  if (r.isError || r.structuredContent.result_count !== 5) throw new Error(JSON.stringify(r));
};
const invalid = async () => {
  const r = await client.callTool({ name: 'web_search', arguments: { query: ' ' } });
  if (!r.isError) throw new Error('expected a validation error');
};
const folder = dirname(fileURLToPath(import.meta.url));
const local = async () => {
  const r = await client.callTool({ name: 'list_dir', arguments: { path: folder, depth: 0 } });
  if (r.isError) throw new Error(JSON.stringify(r));
};
await timeEach(WARMUP, search);
await timeEach(WARMUP, invalid);
await timeEach(WARMUP, local);
// Alternate halves so that drift hits all kinds alike.
let tool = [], roundTrip = [], structured = [];
for (let half = 0; half < 2; half++) {
  tool = tool.concat(await timeEach(N / 2, search));
  roundTrip = roundTrip.concat(await timeEach(N / 2, invalid));
  structured = structured.concat(await timeEach(N / 2, local));
}
await client.close();
rmSync(home, { recursive: true, force: true });

// ---- curl ----
const headerArgs = HEADERS.flatMap((h) => ['-H', h]);
const url = `${base}/search`;
const perProcess = [];
for (let i = 0; i < N; i++) {
  const t = nowMs();
  const r = spawnSync('curl', ['-sS', '-o', '/dev/null', '-X', 'POST', ...headerArgs, '-d', BODY, url]);
  perProcess.push(nowMs() - t);
  if (r.status !== 0) throw new Error(`curl failed: ${r.stderr}`);
}
const urls = Array(N).fill(url);
let t = nowMs();
const sequential = spawnSync('curl', ['-sS', '-X', 'POST', ...headerArgs, '-d', BODY, '-w', '%{stderr}%{time_total}\n', ...urls],
                             { maxBuffer: 256 << 20 });
const sequentialWallMs = nowMs() - t;
const kept = sequential.stderr.toString().trim().split('\n').map((s) => Number(s) * 1000);
t = nowMs();
const parallel = spawnSync('curl', ['-sS', '--parallel', '--parallel-max', '16', '-X', 'POST', ...headerArgs, '-d', BODY, ...urls],
                           { maxBuffer: 256 << 20 });
const parallelWallMs = nowMs() - t;
if (sequential.status !== 0 || parallel.status !== 0) throw new Error('curl failed');

console.log(`web_search against the local fake, ${N} calls each (${process.version}, ${spawnSync('curl', ['--version']).stdout.toString().split('\n')[0]})`);
const toolStats = stats(tool);
const keptStats = stats(kept);
const rtStats = stats(roundTrip);
row('quenra web_search (MCP call, HTTP inside)', toolStats);
row('quenra, validation error (MCP round trip)', rtStats);
row('quenra list_dir, local (structured result)', stats(structured));
row('curl, one process per request', stats(perProcess));
row('curl, one process, kept connection', keptStats, `(wall ${fmt(sequentialWallMs / N)} per request)`);
console.log(`${'curl --parallel (16), one process'.padEnd(44)} ${fmt(parallelWallMs / N)} per request (wall / ${N})`);
console.log('');
console.log(`tool median / curl kept-connection median: ${(toolStats.median / keptStats.median).toFixed(2)}x`);
console.log(`tool median minus MCP round trip: ${fmt(toolStats.median - rtStats.median)}` +
            ` = ${((toolStats.median - rtStats.median) / keptStats.median).toFixed(2)}x curl kept-connection median`);
