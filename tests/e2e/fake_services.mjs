// The fake web-search service and documentation index (tests/fakes) as child processes, with their
// control port: script the next reply to a path, read what the service saw, wait for connections
// to end.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export const FAKE_SERVICE = process.env.QUENRA_FAKE_SERVICE;
if (!FAKE_SERVICE) throw new Error('QUENRA_FAKE_SERVICE must name the quenra_fake_service executable');

// kind: 'web-search' or 'docs'.
export async function startFake(kind, { apiKey, tls = false, altNames } = {}) {
  const args = ['--service', kind];
  if (apiKey) args.push('--api-key', apiKey);
  if (tls) args.push('--tls');
  if (altNames) args.push('--tls-alt-names', altNames);
  const child = spawn(FAKE_SERVICE, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const info = await new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fake service exited with ${code}`)));
    lines.once('line', (line) => resolve(JSON.parse(line)));
  });
  const control = async (method, path, body) => {
    const r = await fetch(info.control_url + path, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!r.ok) throw new Error(`control ${path}: ${r.status}`);
    return r.json();
  };
  return {
    baseUrl: info.base_url,
    caFile: info.ca_file,
    // The next request to `path` gets this reply (the form of Reply::fromJson).
    script: (path, reply) => control('POST', '/script', { path, reply }),
    requests: () => control('GET', '/requests'),
    lastRequest: async () => (await control('GET', '/requests')).at(-1),
    reset: () => control('POST', '/reset'),
    connections: () => control('GET', '/connections'),
    waitClosed: (n, timeoutMs) => control('GET', `/wait_closed?n=${n}&timeout_ms=${timeoutMs}`),
    stop: () =>
      new Promise((resolve) => {
        child.once('exit', resolve);
        child.stdin.end();
      }),
  };
}

// The value of a recorded request's header (names compared without regard to case).
export function header(request, name) {
  const found = request.headers.find(([k]) => k.toLowerCase() === name.toLowerCase());
  return found ? found[1] : undefined;
}
