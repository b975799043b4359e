// The four web tools through the real binary, against the local fake of the web-search service:
// the requests it receives, every status of its error table, oversized and broken answers, TLS,
// cancellation and deadlines, and the key that must never show.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';
import { startFake, header } from './fake_services.mjs';

const KEY = 'tvly-e2e-SECRET-7f3a9c';
const MiB = 1024 * 1024;

let fake;
let session;
before(async () => {
  fake = await startFake('web-search', { apiKey: KEY });
  session = await open({ QUENRA_TEST_WEB_SEARCH_BASE_URL: fake.baseUrl });
});
after(async () => {
  await session.close();
  await fake.stop();
});
beforeEach(() => fake.reset());

// A quenra process with the web tools, pointed at a web-search service.
async function open(env, key = KEY) {
  const home = makeHome({});
  const { client, stderr } = await connectClient({
    env: serverEnv(home, { QUENRA_WEB_SEARCH_API_KEY: key, ...env }),
  });
  return {
    client,
    home: home.home,
    stderr,
    call: (name, args, options) => client.callTool({ name, arguments: args }, undefined, options),
    close: async () => {
      await client.close();
      home.cleanup();
    },
  };
}

const errorText = (r) => {
  assert.equal(r.isError, true, JSON.stringify(r));
  return r.content[0].text;
};

test('the web tools are listed with the variants for a server without web_research, and their bounds', async () => {
  const { tools } = await session.client.listTools();
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  assert.deepEqual(tools.map((t) => t.name).filter((n) => n.startsWith('web_')), ['web_crawl', 'web_extract', 'web_search', 'web_sitemap']);
  assert.match(byName.web_search.description, /^Search the web .* Use this for source discovery, current facts, and simple single-fact lookups\. Use `web_extract`/);
  assert.ok(!byName.web_search.description.includes('web_research'));
  assert.match(byName.web_extract.description, /know the pages to read\. Returns clean markdown/);
  const prop = (tool, name) => byName[tool].inputSchema.properties[name];
  assert.deepEqual(prop('web_search', 'search_depth').enum, ['basic', 'advanced', 'fast', 'ultra_fast']);
  assert.deepEqual(prop('web_search', 'time_range').enum, ['day', 'week', 'month', 'year', 'd', 'w', 'm', 'y']);
  assert.deepEqual([prop('web_search', 'max_results').minimum, prop('web_search', 'max_results').maximum], [0, 20]);
  assert.deepEqual([prop('web_search', 'include_domains').minItems, prop('web_search', 'include_domains').maxItems], [1, 300]);
  assert.deepEqual([prop('web_search', 'timeout_secs').minimum, prop('web_search', 'timeout_secs').maximum], [1, 150]);
  assert.deepEqual([prop('web_extract', 'urls').minItems, prop('web_extract', 'urls').maxItems], [1, 20]);
  assert.deepEqual(prop('web_extract', 'format').enum, ['markdown', 'text']);
  assert.deepEqual([prop('web_crawl', 'timeout_secs').minimum, prop('web_crawl', 'limit').minimum], [10, 1]);
  assert.equal(prop('web_sitemap', 'max_breadth').maximum, 500);
  assert.equal(prop('web_sitemap', 'format'), undefined);
  assert.deepEqual(byName.web_search.inputSchema.required, ['query']);
});

test('web_search sends the documented request and renders the answer', async () => {
  const r = await session.call('web_search', {
    query: 'quenra mcp',
    max_results: 2,
    search_depth: 'ultra_fast',
    country: 'germany',
    start_date: ' 2025-01-01 ',
    end_date: '  ',
    include_answer: 'basic',
    include_raw_content: 'markdown',
    include_favicon: true,
    include_usage: true,
    timeout_secs: 20,
  });
  assert.equal(r.isError, undefined, JSON.stringify(r));
  const seen = await fake.lastRequest();
  assert.equal(seen.method, 'POST');
  assert.equal(seen.target, '/search');
  assert.equal(header(seen, 'Content-Type'), 'application/json');
  assert.equal(header(seen, 'Accept'), 'application/json');
  assert.equal(header(seen, 'Authorization'), `Bearer ${KEY}`);
  assert.equal(
    seen.body,
    '{"query":"quenra mcp","search_depth":"ultra-fast","start_date":"2025-01-01","country":"germany",' +
      '"max_results":2,"include_answer":"basic","include_raw_content":"markdown","include_favicon":true,' +
      '"include_usage":true}',
  );
  const result = (n) =>
    `## ${n}. Result ${n} for quenra mcp\n**URL:** https://example.com/${n}\n` +
    `**Favicon:** https://example.com/favicon.ico\n**Score:** 0.${95 - 10 * n}\n\n` +
    `Full text ${n} about quenra mcp.\n---\n\n`;
  assert.deepEqual(r.structuredContent, {
    message: "Found 2 results for 'quenra mcp'",
    query: 'quenra mcp',
    answer: 'An answer about quenra mcp.',
    result_count: 2,
    results_markdown: result(1) + result(2),
    elapsed: '0.42s',
    credits_used: 1,
  });
  assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
});

test('web_search renders images sent as plain URLs and as described objects', async () => {
  let r = await session.call('web_search', { query: 'cats', max_results: 0, include_images: true });
  assert.equal(r.structuredContent.images_markdown, '![](https://example.com/image1.png)\n![](https://example.com/image2.png)\n');
  assert.equal(r.structuredContent.results_markdown, 'No results found.');
  assert.equal(JSON.parse((await fake.lastRequest()).body).max_results, 0);
  r = await session.call('web_search', { query: 'cats', max_results: 0, include_images: true, include_image_descriptions: true });
  assert.equal(
    r.structuredContent.images_markdown,
    '![Picture 1](https://example.com/image1.png)\n![Picture 2](https://example.com/image2.png)\n',
  );
});

// Each answer of the service maps to its own error (or success); none is reported wrongly.
const STATUS_ROWS = [
  { reply: { status: 400, body: ' \n' }, text: 'Validation error: Invalid request: (empty response)' },
  {
    reply: { status: 400, json: { detail: { error: 'Invalid topic.' } } },
    text: 'Validation error: Invalid request: {"detail":{"error":"Invalid topic."}}',
  },
  { reply: { status: 401, body: 'whatever' }, text: 'API error: Invalid API key: please check QUENRA_WEB_SEARCH_API_KEY' },
  { reply: { status: 404, body: 'no such thing' }, text: 'Not found: Resource not found: no such thing' },
  { reply: { status: 429, body: 'slow' }, text: 'API error: Rate limit exceeded: please try again later' },
  { reply: { status: 432, body: '' }, text: 'API error: Insufficient API credits: please check your Tavily plan' },
  {
    reply: { status: 433, json: { detail: { error: 'pay-as-you-go limit' } } },
    text: 'API error: API error (433): {"detail":{"error":"pay-as-you-go limit"}}',
  },
  { reply: { status: 503, body: 'busy' }, text: 'API error: API error (503): busy' },
  { reply: { status: 300, body: '' }, text: 'API error: API error (300): (empty response)' },
  { reply: { status: 200, body: 'not json' }, prefix: 'Decode error: Failed to parse response: ' },
  { reply: { status: 200, json: { results: 'nope' } }, prefix: 'Decode error: Failed to parse response: ' },
  { reply: { status: 200, body: '{"results":[], "query":"q"}', drop_after: 10 }, prefix: 'HTTP error: for \'BASE/search\': ' },
  { reply: { status: 299, json: { query: 'q', results: [], images: [], response_time: 0.1 } }, success: true },
];

test('every status of the service is its own error', async () => {
  for (const row of STATUS_ROWS) {
    await fake.script('/search', row.reply);
    const r = await session.call('web_search', { query: 'q' });
    const label = JSON.stringify(row.reply);
    if (row.success) {
      assert.equal(r.isError, undefined, label);
      assert.equal(r.structuredContent.message, "Found 0 results for 'q'");
    } else if (row.text) {
      assert.equal(errorText(r), row.text, label);
      assert.equal(r.structuredContent, undefined, label);
    } else {
      const prefix = row.prefix.replace('BASE', fake.baseUrl);
      assert.ok(errorText(r).startsWith(prefix), `${label}: ${r.content[0].text}`);
    }
  }
});

test('a body of exactly 64 MiB is read; a longer one is refused after a bounded drain', async () => {
  const small = '{"query":"q","results":[],"images":[],"response_time":0.1}';
  await fake.script('/search', { status: 200, body: small, pad_to: 64 * MiB });
  let r = await session.call('web_search', { query: 'q' });
  assert.equal(r.isError, undefined, JSON.stringify(r));
  assert.equal(r.structuredContent.result_count, 0);

  const refused = 'API error: API response for /search exceeded 64 MB; refusing to buffer it';
  await fake.script('/search', { status: 200, body: small, pad_to: 64 * MiB + 1 });
  assert.equal(errorText(await session.call('web_search', { query: 'q' })), refused);

  // The rest of this one never comes: the answer must not wait for it, and the connection goes.
  const before = await fake.connections();
  await fake.script('/search', { status: 200, body: small, pad_to: 80 * MiB, stall_after: 64 * MiB + 512 * 1024 });
  r = await session.call('web_search', { query: 'q' });
  assert.equal(errorText(r), refused);
  assert.equal((await fake.waitClosed(before.closed + 1, 10000)).ok, true);
});

test('web_extract reports partial failures inside a successful result', async () => {
  const r = await session.call('web_extract', {
    urls: [' https://a.example/x ', 'https://blocked.example/b', 'http://b.example'],
    timeout_secs: 2.5,
  });
  assert.equal(r.isError, undefined, JSON.stringify(r));
  const body = JSON.parse((await fake.lastRequest()).body);
  assert.deepEqual(body, { urls: ['https://a.example/x', 'https://blocked.example/b', 'http://b.example'], timeout: 2.5 });
  const page = (url) => `# Content from: ${url}\n\nContent of ${url}\n\nA paragraph.\n\n---\n\n`;
  assert.deepEqual(r.structuredContent, {
    message: 'Extracted 2 of 3 URLs',
    success_count: 2,
    failed_count: 1,
    content: page('https://a.example/x') + page('http://b.example'),
    failed_results_markdown: '- https://blocked.example/b: 403 Forbidden\n',
    elapsed: '0.42s',
  });
});

test('web_crawl asks for external links by default and keeps the tail of a long crawl', async () => {
  let r = await session.call('web_crawl', { url: 'https://docs.example/start', format: 'text', limit: 2 });
  assert.equal(r.isError, undefined, JSON.stringify(r));
  assert.equal((await fake.lastRequest()).body, '{"url":"https://docs.example/start","limit":2,"allow_external":true,"format":"text"}');
  const page = (n) => `[https://docs.example/page-${n}]\n\nPage ${n} of docs.example\n\n---\n\n`;
  assert.deepEqual(r.structuredContent, {
    message: 'Crawled 2 pages from docs.example',
    base_url: 'docs.example',
    pages_crawled: 2,
    content: page(1) + page(2),
    elapsed: '0.42s',
  });

  const long = 'head ' + 'x'.repeat(40000) + ' tail';
  await fake.script('/crawl', {
    json: { base_url: 'docs.example', results: [{ url: 'https://docs.example/1', raw_content: long }], response_time: 1 },
  });
  r = await session.call('web_crawl', { url: 'https://docs.example', allow_external: false, timeout_secs: 10 });
  const full = `# https://docs.example/1\n\n${long}\n\n---\n\n`;
  assert.equal(r.structuredContent.content, '[truncated]...\n' + full.slice(full.length - 32768));
  assert.equal(r.structuredContent.truncation.truncated, true);
  const saved = r.structuredContent.truncation.saved_path;
  assert.ok(saved.startsWith(join(session.home, '.quenra', 'output', 'web_crawl_')), saved);
  assert.equal(readFileSync(saved, 'utf8'), full);
  assert.equal(JSON.parse((await fake.lastRequest()).body).allow_external, false);
});

test('web_sitemap lists the URLs, and an empty map is no error', async () => {
  let r = await session.call('web_sitemap', { url: 'https://docs.example', limit: 3, include_usage: true });
  assert.deepEqual(r.structuredContent, {
    message: 'Discovered 3 URLs from docs.example',
    base_url: 'docs.example',
    url_count: 3,
    urls: 'https://docs.example/page-1\nhttps://docs.example/page-2\nhttps://docs.example/page-3\n',
    elapsed: '0.42s',
    credits_used: 1,
  });
  await fake.script('/map', { json: { base_url: 'docs.example', results: [], response_time: '1.5' } });
  r = await session.call('web_sitemap', { url: 'https://docs.example' });
  assert.deepEqual(r.structuredContent, {
    message: 'Discovered 0 URLs from docs.example',
    base_url: 'docs.example',
    url_count: 0,
    urls: '',
    elapsed: '1.50s',
  });
});

test('bad input is refused before any request', async () => {
  const rows = [
    ['web_search', { query: '   ' }, "Validation error: the 'query' parameter is required"],
    ['web_search', { query: 'q', country: 'germany', topic: 'news' }, "Validation error: 'country' parameter is only valid when topic is 'general' (default)"],
    ['web_search', { query: 'q', safe_search: true, search_depth: 'fast' }, "Validation error: 'safe_search' is not supported when search_depth is 'fast' or 'ultra_fast'"],
    ['web_search', { query: 'q', start_date: '2025-02-30' }, "Validation error: 'start_date' must be in YYYY-MM-DD format, got '2025-02-30'"],
    ['web_search', { query: 'q', start_date: '2025-03-01', end_date: '2025-02-01' }, "Validation error: 'start_date' (2025-03-01) must not be after 'end_date' (2025-02-01)"],
    ['web_extract', { urls: ['https://a.example', 'ftp://b.example'] }, "Validation error: 'urls' must start with http:// or https://, got 'ftp://b.example'"],
    ['web_crawl', { url: '  ' }, "Validation error: 'url' must not be empty"],
    ['web_sitemap', { url: 'example.com' }, "Validation error: 'url' must start with http:// or https://, got 'example.com'"],
    ['web_search', { query: 'q', max_results: 21 }, 'validating "arguments": '],
    ['web_search', { query: 'q', search_depth: 'deep' }, 'validating "arguments": '],
    ['web_search', { query: 'q', include_domains: [] }, 'validating "arguments": '],
    ['web_extract', { urls: Array(21).fill('https://a.example') }, 'validating "arguments": '],
    ['web_crawl', { url: 'https://a.example', timeout_secs: 5 }, 'validating "arguments": '],
    ['web_sitemap', { url: 'https://a.example', limit: 0 }, 'validating "arguments": '],
  ];
  for (const [tool, args, expected] of rows) {
    const text = errorText(await session.call(tool, args));
    if (expected.endsWith(': ')) assert.ok(text.startsWith(expected), `${tool} ${JSON.stringify(args)}: ${text}`);
    else assert.equal(text, expected, `${tool} ${JSON.stringify(args)}`);
  }
  assert.deepEqual(await fake.requests(), []);
});

test('a blank key is a configuration error and sends nothing', async () => {
  const blank = await open({ QUENRA_TEST_WEB_SEARCH_BASE_URL: fake.baseUrl }, '  ');
  try {
    for (const [tool, args] of [['web_search', { query: 'q' }], ['web_sitemap', { url: 'https://a.example' }]]) {
      assert.equal(errorText(await blank.call(tool, args)), 'Configuration error: QUENRA_WEB_SEARCH_API_KEY is required');
    }
    assert.deepEqual(await fake.requests(), []);
  } finally {
    await blank.close();
  }
});

test('a cancelled call ends its transfer at once and the session goes on', async () => {
  await session.call('web_search', { query: 'warm' }); // a kept connection the stalled call will use
  const before = await fake.connections();
  await fake.script('/search', { stall_before_head: true });
  const abort = new AbortController();
  const pending = session.call('web_search', { query: 'stalls' }, { signal: abort.signal });
  while ((await fake.requests()).length < 2) await new Promise((r) => setTimeout(r, 20));
  abort.abort();
  await assert.rejects(pending);
  assert.equal((await fake.waitClosed(before.closed + 1, 5000)).ok, true, 'the fake saw the connection close');
  const r = await session.call('web_search', { query: 'after' });
  assert.equal(r.isError, undefined);
});

test('the deadline is the timeout rounded up plus five seconds', async () => {
  await fake.script('/search', { stall_before_head: true });
  const started = Date.now();
  const r = await session.call('web_search', { query: 'q', timeout_secs: 1 });
  const seconds = (Date.now() - started) / 1000;
  assert.equal(errorText(r), `HTTP error: for '${fake.baseUrl}/search': context deadline exceeded`);
  assert.ok(seconds >= 5.9 && seconds < 30, `ended after ${seconds}s`);
});

test('TLS: an untrusted or misnamed certificate is a clear error, a trusted one works', async () => {
  const trusted = await startFake('web-search', { apiKey: KEY, tls: true });
  const misnamed = await startFake('web-search', { apiKey: KEY, tls: true, altNames: 'DNS:other.example' });
  const plain = await open({ QUENRA_TEST_WEB_SEARCH_BASE_URL: trusted.baseUrl });
  const withCA = await open({ QUENRA_TEST_WEB_SEARCH_BASE_URL: trusted.baseUrl, SSL_CERT_FILE: trusted.caFile });
  const wrongName = await open({ QUENRA_TEST_WEB_SEARCH_BASE_URL: misnamed.baseUrl, SSL_CERT_FILE: misnamed.caFile });
  try {
    let text = errorText(await plain.call('web_search', { query: 'q' }));
    assert.ok(text.startsWith(`HTTP error: for '${trusted.baseUrl}/search': `), text);
    assert.match(text, /certificate/);
    assert.deepEqual(await trusted.requests(), [], 'nothing was sent over the untrusted connection');

    const r = await withCA.call('web_search', { query: 'q' });
    assert.equal(r.isError, undefined, JSON.stringify(r));
    assert.equal((await trusted.lastRequest()).target, '/search');

    text = errorText(await wrongName.call('web_search', { query: 'q' }));
    assert.ok(text.startsWith(`HTTP error: for '${misnamed.baseUrl}/search': `), text);
    assert.match(text, /127\.0\.0\.1/);
    assert.deepEqual(await misnamed.requests(), []);
  } finally {
    await Promise.all([plain.close(), withCA.close(), wrongName.close()]);
    await Promise.all([trusted.stop(), misnamed.stop()]);
  }
});

test('an unreachable service is an HTTP error naming the URL', async () => {
  const gone = await open({ QUENRA_TEST_WEB_SEARCH_BASE_URL: 'http://127.0.0.1:1' });
  try {
    const text = errorText(await gone.call('web_crawl', { url: 'https://a.example' }));
    assert.ok(text.startsWith("HTTP error: for 'http://127.0.0.1:1/crawl': "), text);
  } finally {
    await gone.close();
  }
});

test('concurrent calls are independent', async () => {
  const results = await Promise.all(
    Array.from({ length: 8 }, (_, i) => session.call('web_search', { query: `q${i}`, max_results: 1 })),
  );
  results.forEach((r, i) => assert.equal(r.structuredContent.message, `Found 1 results for 'q${i}'`));
});

test('the key appears in no message, log line or URL', async () => {
  const wrongKey = await open({ QUENRA_TEST_WEB_SEARCH_BASE_URL: fake.baseUrl }, `${KEY}-wrong`);
  const texts = [];
  try {
    assert.equal(errorText(await wrongKey.call('web_search', { query: 'q' })), 'API error: Invalid API key: please check QUENRA_WEB_SEARCH_API_KEY');
    for (const reply of [{ status: 400, body: 'bad' }, { status: 500, body: '' }, { status: 200, body: '{', drop_after: 1 }]) {
      await fake.script('/extract', reply);
      texts.push(JSON.stringify(await session.call('web_extract', { urls: ['https://a.example'] })));
    }
    texts.push(JSON.stringify(await session.call('web_search', { query: 'fine' })));
    for (const r of await fake.requests()) {
      assert.ok(!r.target.includes(KEY) && !r.body.includes(KEY), r.target);
      assert.equal(r.headers.filter(([, v]) => v.includes(KEY)).map(([k]) => k.toLowerCase()).join(), 'authorization');
    }
  } finally {
    await wrongKey.close();
  }
  for (const t of [...texts, session.stderr(), wrongKey.stderr()]) assert.ok(!t.includes(KEY), t);
});
