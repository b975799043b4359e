// Times file-tool calls through the real quenra binary with the official TypeScript client, which
// also parses each reply and checks it against the tool's output schema: what an agent host pays.
//
//   node files_ts_client.mjs QUENRA JOBS.json RUNS
//
// Same jobs as files_client.py; a fresh server per job, one warm-up call, then RUNS calls. Prints
// one JSON object per job: the median call time and the server's peak memory.
import { readFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [binary, jobsFile, runsText] = process.argv.slice(2);
const runs = Number(runsText);
const jobs = JSON.parse(readFileSync(jobsFile, 'utf8'));
const home = mkdtempSync(join(tmpdir(), 'files-bench-ts-'));
const env = { PATH: process.env.PATH, HOME: home, QUENRA_CONFIG_PATH: join(home, 'none.json') };
for (const key of ['QUENRA_MAX_REPLY_BYTES', 'TZ']) if (process.env[key]) env[key] = process.env[key];

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const peakKiB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

for (const job of jobs) {
  const transport = new StdioClientTransport({ command: binary, args: ['--agent'], env, stderr: 'ignore' });
  const client = new Client({ name: 'files-bench-ts', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  const call = () => client.callTool({ name: job.tool, arguments: job.arguments }, undefined, { timeout: 600000 });
  const first = await call();
  if (first.isError) throw new Error(`${job.name}: ${first.content[0]?.text}`);
  const times = [];
  for (let i = 0; i < runs; i++) {
    const begin = nowMs();
    await call();
    times.push(nowMs() - begin);
  }
  const peak = peakKiB(transport.pid);
  await client.close();
  console.log(JSON.stringify({ name: job.name, ts_ms: median(times), ts_peak_kib: peak }));
}
