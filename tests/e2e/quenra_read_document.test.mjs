// read_document through the real binary and the official client, with the uv stand-in and its small
// converter on the server's search path. Every test checks that no temporary file is left behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, statSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, basename, dirname } from 'node:path';
import { withServer } from './uv_stand_in.mjs';

const ELAPSED = '\\d+\\.\\d\\ds';
const OPT_IN = 'QUENRA_READ_DOCUMENT_ALLOW_INTERNAL_URLS';

let docs;
before(() => {
  docs = mkdtempSync(join(tmpdir(), 'quenra-docs-'));
  writeFileSync(join(docs, 'note.txt'), 'Plain notes\nsecond line\n');
  writeFileSync(
    join(docs, 'page.html'),
    '<html><head><title>Quarterly Report</title></head><body><h1>Results</h1><p>Revenue <b>grew</b>.</p>' +
      '<ul><li>north</li><li>south</li></ul></body></html>',
  );
  writeFileSync(join(docs, 'data.csv'), 'region,amount\nnorth,10\nsouth,"1,5"\n');
  writeFileSync(join(docs, 'image.bin'), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 255]));
  // 300001 bytes whose 128 KiB cut falls inside a two-byte character
  writeFileSync(join(docs, 'big.txt'), 'a' + 'é'.repeat(150000));
  writeFileSync(join(docs, `odd 'name' "q" \\ é.txt`), 'odd file\n');
  mkdirSync(join(docs, 'folder.pdf'));
});
after(() => rmSync(docs, { recursive: true, force: true }));

const read = (client, args) => client.callTool({ name: 'read_document', arguments: args });

// What the server wrote into its home: only spill files may appear there.
function homeFiles(home) {
  const out = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(p.slice(home.length + 1));
    }
  };
  walk(home);
  return out.filter((p) => p !== 'config.json');
}

async function expectNoTempFiles(server, label) {
  assert.deepEqual(server.tempFiles(), [], `temporary files left after ${label}`);
}

test('local documents convert to Markdown with their title', () =>
  withServer({ args: ['--agent'] }, async (server) => {
    const cases = [
      { file: 'note.txt', content: 'Plain notes\nsecond line\n', title: undefined },
      { file: 'page.html', content: '# Results\n\nRevenue **grew**.\n\n- north\n- south\n', title: 'Quarterly Report' },
      { file: 'data.csv', content: '| region | amount |\n| --- | --- |\n| north | 10 |\n| south | 1,5 |\n', title: undefined },
      { file: `odd 'name' "q" \\ é.txt`, content: 'odd file\n', title: undefined },
    ];
    for (const c of cases) {
      const r = await read(server.client, { path: join(docs, c.file) });
      assert.equal(r.isError, undefined, r.content[0].text);
      const out = r.structuredContent;
      assert.equal(out.content, c.content, c.file);
      assert.equal(out.title, c.title, c.file);
      assert.equal(out.truncation, undefined);
      assert.match(out.message, new RegExp(`^Read document in ${ELAPSED}$`));
      assert.equal(out.elapsed, out.message.slice('Read document in '.length));
      assert.deepEqual(JSON.parse(r.content[0].text), out);
      await expectNoTempFiles(server, c.file);
    }
    // with the home directory as "~"
    writeFileSync(join(server.home, 'home-note.txt'), 'from home\n');
    const r = await read(server.client, { path: '~/home-note.txt' });
    assert.equal(r.structuredContent.content, 'from home\n');
    assert.deepEqual(homeFiles(server.home), ['home-note.txt']);
  }));

test('paths that cannot be converted fail before anything runs', () =>
  // No uv at all: each of these must be refused before uv is even looked for.
  withServer({ uv: false }, async (server) => {
    const cases = [
      { path: join(docs, 'folder.pdf'), text: `Validation error: path is a directory, not a file: ${join(docs, 'folder.pdf')}` },
      {
        path: join(docs, 'missing.pdf'),
        text: `Not found: path not found: ${join(docs, 'missing.pdf')}: stat ${join(docs, 'missing.pdf')}: no such file or directory`,
      },
      { path: 'docs/a.pdf', text: 'Validation error: path must be absolute: docs/a.pdf' },
      { path: '  ', text: "Validation error: the 'path' parameter is required" },
      { path: 'ftp://example/x', text: 'Validation error: unsupported URL scheme in path: ftp://example/x (only http and https URLs are accepted)' },
      { path: 'file:///etc/passwd', text: 'Validation error: unsupported URL scheme in path: file:///etc/passwd (only http and https URLs are accepted)' },
      { path: 'https://user:pw@example.com/a.pdf', text: /^Validation error: refusing URL with embedded credentials: / },
      { path: 'http:///a.pdf', text: 'Validation error: URL is missing a host: http:///a.pdf' },
      { path: `${join(docs, 'note.txt')}\u0000.pdf`, text: "Validation error: the 'path' parameter must not contain NUL bytes" },
    ];
    for (const c of cases) {
      const r = await read(server.client, { path: c.path });
      assert.equal(r.isError, true, c.path);
      assert.equal(r.structuredContent, undefined);
      if (typeof c.text === 'string') assert.equal(r.content[0].text, c.text);
      else assert.match(r.content[0].text, c.text);
    }
    // An existing file gets as far as the missing uv.
    const r = await read(server.client, { path: join(docs, 'note.txt') });
    assert.match(r.content[0].text, /^Not found: uv is not installed on this system\./);
    await expectNoTempFiles(server, 'the refused paths');
    for (const bad of [{ path: join(docs, 'note.txt'), timeout_secs: 0 }, { path: join(docs, 'note.txt'), timeout_secs: 4000 }]) {
      const v = await read(server.client, bad);
      assert.ok(v.content[0].text.startsWith('validating "arguments": '), v.content[0].text);
    }
  }));

test('URLs with an internal literal host are refused', () =>
  withServer({ env: { [OPT_IN]: 'true' } }, async (server) => {
    const hosts = ['localhost', '127.0.0.1', '[::1]', '10.1.2.3', '169.254.169.254', '100.64.0.1', '0x7f000001', '127.1',
      'localhost.', '0177.0.0.1', '[::ffff:127.0.0.1]', '192.168.0.10', 'metadata.google.internal', 'LOCALHOST'];
    for (const host of hosts) {
      const url = `HTTP://${host}:1/doc.html`;
      const r = await read(server.client, { path: url });
      assert.equal(r.isError, true, host);
      assert.match(r.content[0].text, new RegExp(`^Validation error: refusing to fetch internal URL "${url.replace(/[.[\]]/g, '\\$&')}": `));
      assert.ok(r.content[0].text.endsWith(`. Set ${OPT_IN}=1 to opt in.`), r.content[0].text);
    }
    await expectNoTempFiles(server, 'the refused URLs');
  }));

// A local web server; `hold` requests are never answered.
async function webServer(onRequest) {
  const srv = createServer(onRequest);
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${srv.address().port}`, close: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }) };
}

test('with the opt-in an internal URL is fetched and converted; the result file is private while it waits', async () => {
  let seenWhileFetching;
  let tmpDir;
  const web = await webServer((req, res) => {
    if (req.url === '/hold') return; // never answered
    seenWhileFetching = readdirSync(tmpDir).map((name) => {
      const st = statSync(join(tmpDir, name));
      return { name, mode: st.mode & 0o777, size: st.size };
    });
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<html><head><title>Local Page</title></head><body><h2>Intranet</h2><p>served</p></body></html>');
  });
  try {
    await withServer({ env: { [OPT_IN]: '1' } }, async (server) => {
      tmpDir = server.tmp;
      const r = await read(server.client, { path: `${web.url}/page` });
      assert.equal(r.isError, undefined, r.content?.[0]?.text);
      assert.equal(r.structuredContent.content, '## Intranet\n\nserved\n');
      assert.equal(r.structuredContent.title, 'Local Page');
      assert.equal(seenWhileFetching.length, 1);
      assert.match(seenWhileFetching[0].name, /^quenra-doc-\d+\.md$/);
      assert.equal(seenWhileFetching[0].mode, 0o600);
      assert.equal(seenWhileFetching[0].size, 0);
      await expectNoTempFiles(server, 'the conversion');

      const slow = await read(server.client, { path: `${web.url}/hold`, timeout_secs: 1 });
      assert.equal(slow.isError, true);
      assert.equal(slow.content[0].text, 'Timeout: timed out after 1s');
      assert.equal(slow.structuredContent, undefined);
      await expectNoTempFiles(server, 'the timeout');
    });
  } finally {
    await web.close();
  }
});

test('a converter failure reports its exit code and traceback', () =>
  withServer({}, async (server) => {
    const r = await read(server.client, { path: join(docs, 'image.bin') });
    assert.equal(r.isError, true);
    assert.equal(r.structuredContent, undefined);
    const text = r.content[0].text;
    assert.ok(text.startsWith('API error: Failed to read document (exit 1): Traceback (most recent call last):\n'), text);
    assert.match(text, /UnsupportedFormatException: Could not convert 'image\.bin' to Markdown\. The format '\.bin' is not supported\.\n$/);
    await expectNoTempFiles(server, 'the failure');
  }));

test('a long document returns its first 128 KiB and the spill file holds all of it', () =>
  withServer({}, async (server) => {
    const whole = readFileSync(join(docs, 'big.txt'), 'utf8');
    const r = await read(server.client, { path: join(docs, 'big.txt') });
    assert.equal(r.isError, undefined);
    const out = r.structuredContent;
    const head = Buffer.from(whole).subarray(0, 131071).toString('utf8');
    assert.equal(out.content, head + '\n...[truncated]');
    assert.equal(out.truncation.truncated, true);
    assert.equal(dirname(out.truncation.saved_path), join(server.home, '.quenra', 'output'));
    assert.match(basename(out.truncation.saved_path), /^document_\d+\.md$/);
    assert.equal(readFileSync(out.truncation.saved_path, 'utf8'), whole);
    assert.equal(statSync(out.truncation.saved_path).mode & 0o777, 0o600);
    assert.match(out.message, new RegExp(`^Read document \\(content truncated to 128KB\\) in ${ELAPSED}$`));
    await expectNoTempFiles(server, 'the long document');
    assert.deepEqual(homeFiles(server.home), [join('.quenra', 'output', basename(out.truncation.saved_path))]);
  }));

test('the description points to read_files only when agent tools are on', async () => {
  for (const args of [[], ['--agent']]) {
    await withServer({ args }, async ({ client }) => {
      const { tools } = await client.listTools();
      const tool = tools.find((t) => t.name === 'read_document');
      assert.equal(tool.description.includes('For plain text and source code use `read_files` instead.'), args.length > 0);
      assert.equal(tool.inputSchema.properties.timeout_secs.maximum, 3600);
      assert.ok(tools.some((t) => t.name === 'python_execute'));
    });
  }
});
