// A fake from tests/fakes as a child process: it prints one JSON line with its addresses, then
// answers on its control port until its standard input closes.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

// Starts `executable` with `args` and resolves to the addresses it printed, a `control(method, path,
// body)` call to its control port, the calls every fake's control port offers, and `stop`.
export async function startControlledFake(executable, args, what) {
  const child = spawn(executable, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const info = await new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`${what} exited with ${code}`)));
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
    info,
    control,
    requests: () => control('GET', '/requests'),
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
