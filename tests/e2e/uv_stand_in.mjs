// A quenra server whose search path holds the uv stand-in of tests/stand-ins (the real uv cannot be
// installed here), with a private home and a private temporary directory that the tests inspect.
import { mkdtempSync, symlinkSync, rmSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

export const UV_STAND_IN = join(dirname(fileURLToPath(import.meta.url)), '..', 'stand-ins', 'uv', 'uv');

// uv: false starts with an empty search-path directory, where installUv() puts uv later. The home
// is private, so no uv in ~/.local/bin or ~/.cargo/bin can be picked up.
export async function startServer({ uv = true, args = [], env = {} } = {}) {
  const home = makeHome({});
  const bin = mkdtempSync(join(tmpdir(), 'quenra-uv-bin-'));
  const tmp = mkdtempSync(join(tmpdir(), 'quenra-uv-tmp-'));
  const installUv = () => symlinkSync(UV_STAND_IN, join(bin, 'uv'));
  if (uv) installUv();
  const { client } = await connectClient({
    args,
    env: serverEnv(home, { PATH: `${bin}:/usr/bin:/bin`, TMPDIR: tmp, ...env }),
  });
  return {
    client,
    home: home.home,
    tmp,
    installUv,
    removeUv: () => rmSync(join(bin, 'uv')),
    // The files the server left in its temporary directory.
    tempFiles: () => readdirSync(tmp),
    close: async () => {
      await client.close();
      home.cleanup();
      rmSync(bin, { recursive: true, force: true });
      rmSync(tmp, { recursive: true, force: true });
    },
  };
}

export async function withServer(options, fn) {
  const server = await startServer(options);
  try {
    await fn(server);
  } finally {
    await server.close();
  }
}

const settle = (ms) => new Promise((r) => setTimeout(r, ms));

// A killed orphan may linger as a zombie until its new parent reaps it: that counts as gone.
function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

export async function gone(pid) {
  for (let i = 0; i < 100; i++) {
    if (!alive(pid)) return true;
    await settle(50);
  }
  return false;
}

export async function waitForFile(path) {
  for (let i = 0; i < 200; i++) {
    try {
      const text = readFileSync(path, 'utf8');
      if (text.endsWith('\n')) return text;
    } catch {
      /* not yet */
    }
    await settle(50);
  }
  throw new Error(`${path} never appeared`);
}
