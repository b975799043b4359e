// docs_find_library and docs_query through the real binary, against the local fake of the
// documentation index: requests and headers, every status of the error table, bounded bodies and
// cancellation.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';
import { startFake, header } from './fake_services.mjs';

const KEY = 'ctx7sk-e2e-SECRET-41b2';
const MiB = 1024 * 1024;

let fake;
let session; // without a key
let keyed; // with KEY
before(async () => {
  fake = await startFake('docs', { apiKey: KEY });
  session = await open({ QUENRA_TEST_DOCS_BASE_URL: fake.baseUrl });
  keyed = await open({ QUENRA_TEST_DOCS_BASE_URL: fake.baseUrl, QUENRA_DOCS_API_KEY: KEY });
});
after(async () => {
  await Promise.all([session.close(), keyed.close()]);
  await fake.stop();
});
beforeEach(() => fake.reset());

async function open(env) {
  const home = makeHome({});
  const { client, stderr } = await connectClient({ env: serverEnv(home, env) });
  return {
    client,
    stderr,
    call: (name, args, options) => client.callTool({ name, arguments: args }, undefined, options),
    close: async () => {
      await client.close();
      home.cleanup();
    },
  };
}

const errorText = (r) => {
  assert.equal(r.isError, true, JSON.stringify(r).slice(0, 500));
  return r.content[0].text;
};

const CONTEXT = '/api/v2/context';
const SEARCH = '/api/v2/libs/search';

test('both documentation tools are offered without a key', async () => {
  const { tools } = await session.client.listTools();
  const docs = tools.filter((t) => t.name.startsWith('docs_'));
  assert.deepEqual(docs.map((t) => t.name), ['docs_find_library', 'docs_query']);
  assert.deepEqual(docs[1].inputSchema.properties.type.enum, ['txt', 'json']);
  assert.deepEqual(docs[1].inputSchema.required, ['library_id', 'query']);
  assert.deepEqual(docs[0].inputSchema.required, ['query', 'library_name']);
});

test('docs_find_library asks with escaped values and renders the ranked matches', async () => {
  const r = await session.call('docs_find_library', { query: 'routing with app router', library_name: 'Next.js' });
  assert.equal(r.isError, undefined, JSON.stringify(r));
  const seen = await fake.lastRequest();
  assert.equal(seen.method, 'GET');
  assert.equal(seen.target, `${SEARCH}?query=routing+with+app+router&libraryName=Next.js`);
  assert.equal(header(seen, 'Accept'), 'application/json');
  assert.equal(header(seen, 'X-Context7-Source'), 'mcp-server');
  assert.equal(header(seen, 'Authorization'), undefined);
  assert.deepEqual(r.structuredContent, {
    message: 'Found 2 matching libraries',
    library_id: '/vercel/next.js',
    title: 'Next.js',
    description: 'The React Framework',
    total_results: 2,
    matches_markdown:
      '- Title: Next.js\n- Context7-compatible library ID: /vercel/next.js\n- Description: The React Framework\n' +
      '- Total Tokens: 824000\n- Source Reputation: High\n- Benchmark Score: 89.5\n' +
      '---\n' +
      '- Title: Next.js Docs\n- Context7-compatible library ID: /websites/nextjs_org\n' +
      '- Description: Next.js documentation website\n- Total Tokens: 310000\n- Source Reputation: Medium\n' +
      '- Benchmark Score: 71.2\n',
  });

  await keyed.call('docs_find_library', { query: 'q', library_name: 'React', fast: true });
  const withKey = await fake.lastRequest();
  assert.equal(withKey.target, `${SEARCH}?query=q&libraryName=React&fast=true`);
  assert.equal(header(withKey, 'Authorization'), `Bearer ${KEY}`);
});

test('no match is a result with no library', async () => {
  const r = await session.call('docs_find_library', { query: 'q', library_name: 'nothing like it' });
  assert.deepEqual(r.structuredContent, {
    message: 'Found 0 matching libraries',
    total_results: 0,
    matches_markdown: 'No documentation libraries found matching your query.',
  });
});

test('docs_query trims the ID, chooses the format and returns the documentation whole', async () => {
  let r = await keyed.call('docs_query', { library_id: '  /vercel/next.js  ', query: 'middleware auth' });
  assert.equal(r.isError, undefined, JSON.stringify(r));
  let seen = await fake.lastRequest();
  assert.equal(seen.target, `${CONTEXT}?query=middleware+auth&libraryId=%2Fvercel%2Fnext.js`);
  assert.equal(header(seen, 'Accept'), 'text/plain');
  assert.equal(header(seen, 'Authorization'), `Bearer ${KEY}`);
  assert.equal(r.structuredContent.message, 'Documentation retrieved successfully');
  assert.equal(r.structuredContent.library_id, '/vercel/next.js');
  assert.ok(r.structuredContent.content.startsWith('### Example for middleware auth\n\nSource: https://github.com/vercel/next.js/'));
  assert.match(r.structuredContent.content, /\n-{32}\n/);

  r = await session.call('docs_query', { library_id: '/facebook/react', query: 'hooks', type: 'json', fast: false });
  seen = await fake.lastRequest();
  assert.equal(seen.target, `${CONTEXT}?query=hooks&libraryId=%2Ffacebook%2Freact&type=json&fast=false`);
  assert.equal(header(seen, 'Accept'), 'application/json');
  assert.equal(JSON.parse(r.structuredContent.content).codeSnippets[0].codeTitle, 'Example for hooks');
});

test('bad input is refused before any request', async () => {
  const rows = [
    ['docs_query', { library_id: 'vercel/next.js', query: 'x' }, "Validation error: the 'library_id' must start with '/' (e.g., '/mongodb/docs')"],
    ['docs_query', { library_id: '/vercel/next.js', query: ' ' }, "Validation error: the 'query' parameter is required"],
    ['docs_query', { library_id: '/a/b', query: 'x', type: 'xml' }, 'validating "arguments": '],
    ['docs_find_library', { query: '\t', library_name: 'React' }, "Validation error: the 'query' parameter is required"],
    ['docs_find_library', { query: 'q', library_name: '' }, "Validation error: the 'library_name' parameter is required"],
    ['docs_find_library', { query: 'q' }, 'validating "arguments": '],
  ];
  for (const [tool, args, expected] of rows) {
    const text = errorText(await session.call(tool, args));
    if (expected.endsWith(': ')) assert.ok(text.startsWith(expected), text);
    else assert.equal(text, expected);
  }
  assert.deepEqual(await fake.requests(), []);
});

test('every status of the index is its own error', async () => {
  const url = `${fake.baseUrl}/context?query=q&libraryId=%2Fa%2Fb`;
  const rows = [
    [{ status: 202, json: { error: 'library_not_finalized' } }, `API error: library is still being indexed and is not ready yet: ${url} (try again shortly)`],
    [{ status: 301, json: { error: 'library_redirected', redirectUrl: ' /new/id ' } }, 'Not found: library has moved; retry with the redirected library ID: /new/id'],
    [{ status: 301, body: '' }, `Not found: library has moved: ${url}`],
    [{ status: 402, json: { error: 'spending_limit_exceeded' } }, 'API error: payment required: the configured monthly spending limit has been reached'],
    [{ status: 403, json: { error: 'access_denied' } }, `API error: forbidden: insufficient permissions or plan restrictions for ${url}`],
    [{ status: 404, json: { error: 'library_not_found' } }, `Not found: library not found: ${url}`],
    [{ status: 422, json: { error: 'library_too_large' } }, `Validation error: library cannot be processed (too large or contains no code): ${url}`],
    [{ status: 429, json: { error: 'rate_limit_exceeded' } }, `API error: rate limit exceeded for ${url}: consider upgrading your plan`],
    [{ status: 500, body: ' oops\n' }, `API error: API error (500) for ${url}: oops`],
    [{ status: 500, body: '' }, `API error: API error (500) for ${url}: (empty response)`],
    [{ status: 200, body: 'x'.repeat(1000), drop_after: 100 }, 'Decode error: failed to read response: '],
  ];
  for (const [reply, expected] of rows) {
    await fake.script(CONTEXT, reply);
    const text = errorText(await session.call('docs_query', { library_id: '/a/b', query: 'q' }));
    if (expected.endsWith(': ')) assert.ok(text.startsWith(expected), text);
    else assert.equal(text, expected, JSON.stringify(reply));
  }

  const searchUrl = `${fake.baseUrl}/libs/search?query=q&libraryName=x`;
  const searchRows = [
    [{ status: 200, body: 'not json' }, 'Decode error: failed to parse response: '],
    [{ status: 200, json: { error: 'index down', results: [] } }, 'API error: search error: index down'],
    [{ status: 503, json: { error: 'search_failed' } }, `API error: API error (503) for ${searchUrl}: {"error":"search_failed"}`],
    [{ status: 404, json: { error: 'no_libraries_found' } }, `Not found: library not found: ${searchUrl}`],
  ];
  for (const [reply, expected] of searchRows) {
    await fake.script(SEARCH, reply);
    const text = errorText(await session.call('docs_find_library', { query: 'q', library_name: 'x' }));
    if (expected.endsWith(': ')) assert.ok(text.startsWith(expected), text);
    else assert.equal(text, expected, JSON.stringify(reply));
  }
});

test('a redirect with a location is followed', async () => {
  await fake.script(CONTEXT, {
    status: 301,
    headers: { Location: `${fake.baseUrl}/context?query=q&libraryId=%2Ffacebook%2Freact` },
    json: { redirectUrl: '/facebook/react' },
  });
  const r = await session.call('docs_query', { library_id: '/old/react', query: 'q' });
  assert.equal(r.isError, undefined, JSON.stringify(r));
  assert.match(r.structuredContent.content, /github\.com\/facebook\/react/);
});

test('a 9 MB answer is refused without waiting for the rest of it', async () => {
  const url = `${fake.baseUrl}/context?query=q&libraryId=%2Fa%2Fb`;
  const before = await fake.connections();
  // The body announces 9 MB but stops after 8 MiB and a bit: a client that buffered it all would hang.
  await fake.script(CONTEXT, { status: 200, pad_to: 9 * 1000 * 1000, stall_after: 8 * MiB + 64 * 1024 });
  const text = errorText(await session.call('docs_query', { library_id: '/a/b', query: 'q' }));
  assert.equal(text, `API error: documentation response for ${url} exceeded 8 MB; refusing to buffer it`);
  assert.equal((await fake.waitClosed(before.closed + 1, 10000)).ok, true, 'the fake saw the connection close');
});

test('answers up to 8 MiB come back; one too long for a reply is cut and saved whole', async () => {
  await fake.script(CONTEXT, { status: 200, body: 'start', pad_to: 3 * 1000 * 1000 });
  let r = await session.call('docs_query', { library_id: '/a/b', query: 'q' });
  assert.equal(r.structuredContent.content.length, 3 * 1000 * 1000);
  assert.equal(r.structuredContent.truncation, undefined);

  await fake.script(CONTEXT, { status: 200, body: 'start', pad_to: 8 * MiB });
  r = await session.call('docs_query', { library_id: '/a/b', query: 'q' });
  assert.equal(r.isError, undefined);
  const { content, truncation, message } = r.structuredContent;
  assert.ok(content.startsWith('start') && content.endsWith('\n...[truncated]'));
  assert.ok(content.length < 4.1 * MiB, `${content.length}`);
  assert.equal(truncation.truncated, true);
  assert.ok(message.includes(truncation.saved_path), message);
  const saved = readFileSync(truncation.saved_path, 'utf8');
  assert.equal(saved.length, 8 * MiB);
  assert.ok(saved.startsWith('start'));
});

test('a cancelled query ends its request at once', async () => {
  await session.call('docs_query', { library_id: '/a/b', query: 'warm' }).catch(() => {});
  const before = await fake.connections();
  await fake.script(CONTEXT, { stall_before_head: true });
  const abort = new AbortController();
  const pending = session.call('docs_query', { library_id: '/facebook/react', query: 'q' }, { signal: abort.signal });
  while ((await fake.requests()).length < 2) await new Promise((r) => setTimeout(r, 20));
  abort.abort();
  await assert.rejects(pending);
  assert.equal((await fake.waitClosed(before.closed + 1, 5000)).ok, true);
  const r = await session.call('docs_find_library', { query: 'q', library_name: 'React' });
  assert.equal(r.structuredContent.total_results, 1);
});

test('an unreachable index is an HTTP error naming the URL, and the key shows nowhere', async () => {
  const gone = await open({ QUENRA_TEST_DOCS_BASE_URL: 'http://127.0.0.1:1/api/v2', QUENRA_DOCS_API_KEY: KEY });
  try {
    const text = errorText(await gone.call('docs_find_library', { query: 'q', library_name: 'x' }));
    assert.ok(text.startsWith("HTTP error: for 'http://127.0.0.1:1/api/v2/libs/search?query=q&libraryName=x': "), text);
    assert.ok(!text.includes(KEY));
    await fake.script(CONTEXT, { status: 401, json: { error: 'invalid_api_key' } });
    const denied = errorText(await keyed.call('docs_query', { library_id: '/a/b', query: 'q' }));
    assert.ok(denied.startsWith('API error: API error (401) for ') && !denied.includes(KEY), denied);
  } finally {
    await gone.close();
  }
  for (const r of await fake.requests()) assert.ok(!r.target.includes(KEY));
  assert.ok(!keyed.stderr().includes(KEY) && !session.stderr().includes(KEY));
});
