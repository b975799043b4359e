// The model-provider fakes (tests/fakes, quenra_fake_model) as a child process, with their control
// port: queue the next scripted turn, read the requests the provider saw, wait for connections to end.
import { startControlledFake } from './fake_process.mjs';

export const FAKE_MODEL = process.env.QUENRA_FAKE_MODEL;
if (!FAKE_MODEL) throw new Error('QUENRA_FAKE_MODEL must name the quenra_fake_model executable');

// provider: 'anthropic', 'openai' or 'gemini'.
export async function startFakeModel(provider, { apiKey, model } = {}) {
  const args = ['--provider', provider];
  if (apiKey) args.push('--api-key', apiKey);
  if (model) args.push('--model', model);
  const { info, control, ...common } = await startControlledFake(FAKE_MODEL, args, 'fake model');
  return {
    ...common,
    baseUrl: info.base_url,
    // Queues a turn in the form described in tests/fakes/fake_models.h.
    script: (turn) => control('POST', '/script', turn),
  };
}
