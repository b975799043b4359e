// The model-provider fakes (tests/fakes, quenra_fake_model) as a child process, with their control
// port: queue the next scripted turn, read the requests the provider saw, wait for connections to end.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export const FAKE_MODEL = process.env.QUENRA_FAKE_MODEL;
if (!FAKE_MODEL) throw new Error('QUENRA_FAKE_MODEL must name the quenra_fake_model executable');

// provider: 'anthropic', 'openai' or 'gemini'.
export async function startFakeModel(provider, { apiKey, model } = {}) {
  const args = ['--provider', provider];
  if (apiKey) args.push('--api-key', apiKey);
  if (model) args.push('--model', model);
  const child = spawn(FAKE_MODEL, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const info = await new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`fake model exited with ${code}`)));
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
    // Queues a turn in the form described in tests/fakes/fake_models.h.
    script: (turn) => control('POST', '/script', turn),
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
