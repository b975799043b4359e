// MCP round-trip benchmark: one client (the official TypeScript SDK's) measures several stdio
// servers side by side in one run: start-up to the initialize answer, median and p99 round trip
// of ping and of a trivial tools/call (echo), calls/s with 16 in flight, and peak RSS.
//
//   node mcp_roundtrip.mjs NAME=COMMAND[,ARG...] ...   e.g. ours=/path/mcp_test_server bare=python3,bare.py
//
// Servers are measured in alternating rounds so that drift of the machine hits all of them alike; a
// first round that is not recorded warms up the client's own code (its JIT), which would otherwise
// penalise whichever server comes first.

import { readFileSync } from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const ROUNDS = Number(process.env.MCP_BENCH_ROUNDS ?? 3);
const STARTS = Number(process.env.MCP_BENCH_STARTS ?? 10);  // per server and round
const CALLS = Number(process.env.MCP_BENCH_CALLS ?? 2000);  // sequential, per kind, server and round
const BURST = Number(process.env.MCP_BENCH_BURST ?? 8000);  // calls at 16 in flight, per server and round
const IN_FLIGHT = 16;
const WARMUP = 500;  // calls of each kind before measuring, per connection

const servers = process.argv.slice(2).map((spec) => {
  const eq = spec.indexOf('=');
  const [command, ...args] = spec.slice(eq + 1).split(',');
  return { name: spec.slice(0, eq), command, args };
});
if (servers.length === 0) {
  console.error('usage: node mcp_roundtrip.mjs NAME=COMMAND[,ARG...] ...');
  process.exit(2);
}

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

async function connect(server) {
  const transport = new StdioClientTransport({ command: server.command, args: server.args, env: { ...process.env }, stderr: 'inherit' });
  const client = new Client({ name: 'mcp-bench', version: '1.0.0' }, { capabilities: {} });
  const begin = nowMs();
  await client.connect(transport);  // spawn, initialize, its answer, notifications/initialized
  return { client, transport, startMs: nowMs() - begin };
}

// Peak resident set size of a process in KiB.
function peakRssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
}

// CPU time (user + system) a process has used so far, in milliseconds (clock ticks of 10 ms).
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

async function timeEach(n, fn) {
  const samples = [];
  for (let i = 0; i < n; i++) {
    const begin = nowMs();
    await fn(i);
    samples.push(nowMs() - begin);
  }
  return samples;
}

async function burst(client, total) {
  let next = 0;
  const worker = async () => {
    while (next < total) {
      const i = next++;
      const r = await client.callTool({ name: 'echo', arguments: { text: `b${i}` } });
      if (r.structuredContent?.text !== `b${i}`) throw new Error(`wrong answer: ${JSON.stringify(r)}`);
    }
  };
  const begin = nowMs();
  await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
  return total / ((nowMs() - begin) / 1000);
}

const echo = (client, i) => client.callTool({ name: 'echo', arguments: { text: `t${i}` } });

const results = new Map(servers.map((s) => [s.name, { start: [], ping: [], call: [], rate: [], cpuMs: 0, requests: 0, idleRss: 0, peakRss: 0 }]));

for (let round = -1; round < ROUNDS; round++) {
  for (const server of servers) {
    const r = round < 0 ? { start: [], ping: [], call: [], rate: [], cpuMs: 0, requests: 0 } : results.get(server.name);
    for (let i = 0; i < STARTS; i++) {
      const { client, startMs } = await connect(server);
      r.start.push(startMs);
      await client.close();
    }
    const { client, transport } = await connect(server);
    await client.listTools();  // the client checks structured output against the listed schema
    r.idleRss = Math.max(r.idleRss, peakRssKiB(transport.pid));
    const cpuBefore = cpuMs(transport.pid);
    await timeEach(WARMUP, () => client.ping());
    r.ping.push(...(await timeEach(CALLS, () => client.ping())));
    await timeEach(WARMUP, (i) => echo(client, i));
    r.call.push(...(await timeEach(CALLS, (i) => echo(client, i))));
    r.rate.push(await burst(client, BURST));
    r.peakRss = Math.max(r.peakRss, peakRssKiB(transport.pid));
    r.cpuMs += cpuMs(transport.pid) - cpuBefore;
    r.requests += 2 * (WARMUP + CALLS) + BURST;
    await client.close();
  }
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const median = (xs) => quantile(xs, 0.5);

const rows = servers.map(({ name }) => {
  const r = results.get(name);
  return {
    name,
    startMs: median(r.start),
    pingMed: median(r.ping) * 1000,
    pingP99: quantile(r.ping, 0.99) * 1000,
    callMed: median(r.call) * 1000,
    callP99: quantile(r.call, 0.99) * 1000,
    rate: median(r.rate),
    cpuPerCall: (r.cpuMs * 1000) / r.requests,
    idleMiB: r.idleRss / 1024,
    peakMiB: r.peakRss / 1024,
  };
});

const header = ['server', 'start ms', 'ping med us', 'ping p99 us', 'call med us', 'call p99 us', 'calls/s @16', 'srv cpu us/req', 'idle RSS MiB', 'peak RSS MiB'];
const fmt = (row) => [row.name, row.startMs.toFixed(1), row.pingMed.toFixed(0), row.pingP99.toFixed(0), row.callMed.toFixed(0),
  row.callP99.toFixed(0), row.rate.toFixed(0), row.cpuPerCall.toFixed(0), row.idleMiB.toFixed(1), row.peakMiB.toFixed(1)];
const table = [header, ...rows.map(fmt)];
const widths = header.map((_, i) => Math.max(...table.map((r) => r[i].length)));
for (const r of table) console.log(r.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  '));

const base = rows.find((r) => r.name === 'bare');
if (base) {
  console.log(`\nratios to the bare loop (rounds ${ROUNDS}, ${CALLS} sequential calls per kind and round, ${BURST} at ${IN_FLIGHT} in flight):`);
  for (const r of rows.filter((x) => x !== base)) {
    console.log(`  ${r.name}: start ${(r.startMs / base.startMs).toFixed(2)}x, ping ${(r.pingMed / base.pingMed).toFixed(2)}x ` +
      `(p99 ${(r.pingP99 / base.pingP99).toFixed(2)}x), call ${(r.callMed / base.callMed).toFixed(2)}x ` +
      `(p99 ${(r.callP99 / base.callP99).toFixed(2)}x), throughput ${(r.rate / base.rate).toFixed(2)}x`);
  }
}
