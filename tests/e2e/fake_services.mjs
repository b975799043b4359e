// The fake web-search service and documentation index (tests/fakes) as child processes, with their
// control port: script the next reply to a path, read what the service saw, wait for connections
// to end.
import { startControlledFake } from './fake_process.mjs';

export const FAKE_SERVICE = process.env.QUENRA_FAKE_SERVICE;
if (!FAKE_SERVICE) throw new Error('QUENRA_FAKE_SERVICE must name the quenra_fake_service executable');

// kind: 'web-search' or 'docs'.
export async function startFake(kind, { apiKey, tls = false, altNames } = {}) {
  const args = ['--service', kind];
  if (apiKey) args.push('--api-key', apiKey);
  if (tls) args.push('--tls');
  if (altNames) args.push('--tls-alt-names', altNames);
  const { info, control, ...common } = await startControlledFake(FAKE_SERVICE, args, 'fake service');
  return {
    ...common,
    baseUrl: info.base_url,
    caFile: info.ca_file,
    // The next request to `path` gets this reply (the form of Reply::fromJson).
    script: (path, reply) => control('POST', '/script', { path, reply }),
    lastRequest: async () => (await control('GET', '/requests')).at(-1),
  };
}

// The value of a recorded request's header (names compared without regard to case).
export function header(request, name) {
  const found = request.headers.find(([k]) => k.toLowerCase() === name.toLowerCase());
  return found ? found[1] : undefined;
}
