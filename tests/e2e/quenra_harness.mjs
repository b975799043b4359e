// Shared helpers for the end-to-end tests of the real quenra binary.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const QUENRA = process.env.QUENRA_BINARY;
if (!QUENRA) throw new Error('QUENRA_BINARY must name the quenra executable');

// A private home directory (and configuration file) per test: never the real one.
export function makeHome(config) {
  const home = mkdtempSync(join(tmpdir(), 'quenra-e2e-'));
  const configPath = join(home, 'config.json');
  if (config !== undefined) {
    writeFileSync(configPath, typeof config === 'string' || Buffer.isBuffer(config) ? config : JSON.stringify(config));
  }
  return { home, configPath, cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

// Environment for the server: only what it needs, so that the caller's QUENRA_* settings never leak in.
export function serverEnv(home, extra = {}) {
  return { PATH: process.env.PATH, HOME: home.home, QUENRA_CONFIG_PATH: home.configPath, ...extra };
}

// Runs quenra to completion with the given stdin text; resolves with status, stdout and stderr.
export function runQuenra(args, { env, input = '', timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(QUENRA, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`quenra ${args.join(' ')} did not end within ${timeoutMs} ms`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    // the process may end before it reads its input (flags, configuration errors)
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

// Connects the official MCP client to a fresh quenra process (or to `command`, a wrapper that
// ends by running quenra in its own place).
export async function connectClient({ command = QUENRA, args = [], env, capabilities = {} } = {}) {
  const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
  let stderr = '';
  const client = new Client({ name: 'quenra-e2e', version: '1.0.0' }, { capabilities });
  await client.connect(transport);
  transport.stderr?.on('data', (d) => (stderr += d));
  return { client, transport, stderr: () => stderr };
}
