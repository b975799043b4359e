// The file tools through the real binary and the official client (which checks each structured
// result against its output schema).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, symlinkSync, lstatSync, statSync, chmodSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

async function withAgent(fn) {
  const home = makeHome({});
  const { client } = await connectClient({ args: ['--agent'], env: serverEnv(home) });
  try {
    await fn(client, home.home);
  } finally {
    await client.close();
    home.cleanup();
  }
}

const write = (client, files, overwrite) =>
  client.callTool({ name: 'write_files', arguments: overwrite === undefined ? { files } : { files, overwrite } });

test('write_files: new directories, existing files, repeated paths', () =>
  withAgent(async (client, dir) => {
    const deep = join(dir, 'a', 'b', 'c', 'new.txt');
    let r = await write(client, [{ path: deep, content: 'hello' }]);
    assert.equal(r.isError, undefined, r.content[0].text);
    assert.equal(readFileSync(deep, 'utf8'), 'hello');
    assert.equal(r.structuredContent.results[0].bytes_written, 5);

    r = await write(client, [{ path: deep, content: 'again' }]);
    assert.equal(r.structuredContent.results[0].error?.code !== undefined, true, 'existing file without overwrite');
    assert.equal(readFileSync(deep, 'utf8'), 'hello');

    const twice = join(dir, 'twice.txt');
    r = await write(client, [{ path: twice, content: 'first' }, { path: twice, content: 'second' }], true);
    assert.equal(readFileSync(twice, 'utf8'), 'second', 'entries for one path run in input order');
  }));

test('write_files: a symlink keeps pointing at its replaced target, read-only bits stay', () =>
  withAgent(async (client, dir) => {
    const target = join(dir, 'target.txt');
    const link = join(dir, 'link.txt');
    writeFileSync(target, 'old');
    symlinkSync(target, link);
    chmodSync(target, 0o444);
    const r = await write(client, [{ path: link, content: 'new' }], true);
    assert.equal(r.structuredContent.results[0].error, undefined, JSON.stringify(r.structuredContent));
    assert.ok(lstatSync(link).isSymbolicLink());
    assert.equal(readFileSync(target, 'utf8'), 'new');
    assert.equal(statSync(target).mode & 0o777, 0o444);
    assert.deepEqual(readdirSync(dir).filter((n) => n.includes('.tmp')), [], 'no temporary file left');
  }));

test('write_files: 10485760 bytes are accepted, one more is rejected', () =>
  withAgent(async (client, dir) => {
    const ok = join(dir, 'max.bin');
    const big = join(dir, 'big.bin');
    const r = await write(client, [
      { path: ok, content: 'x'.repeat(10485760) },
      { path: big, content: 'x'.repeat(10485761) },
    ]);
    assert.equal(r.structuredContent.results[0].bytes_written, 10485760);
    assert.equal(r.structuredContent.results[1].error.code, 'validation');
    assert.equal(r.structuredContent.results[1].error.message, `content for ${big} exceeds maximum size of 10485760 bytes`);
    assert.throws(() => statSync(big), 'nothing of the oversized file is written');
  }));

test('read_files: text as text items, images as image items, errors per file', () =>
  withAgent(async (client, dir) => {
    const txt = join(dir, 'a.txt');
    const png = join(dir, 'p.png');
    writeFileSync(txt, 'one\r\ntwo\n');
    const pngBytes = Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489', 'hex');
    writeFileSync(png, pngBytes);
    const r = await client.callTool({
      name: 'read_files',
      arguments: { files: [{ path: txt }, { path: png }, { path: join(dir, 'missing') }, { path: 'relative.txt' }] },
    });
    assert.equal(r.isError, undefined);
    const kinds = r.content.map((c) => c.type);
    assert.deepEqual(kinds.filter((k) => k === 'image'), ['image']);
    const image = r.content.find((c) => c.type === 'image');
    assert.equal(image.mimeType, 'image/png');
    assert.equal(Buffer.from(image.data, 'base64').compare(pngBytes), 0);
    assert.ok(!r.content.some((c) => c.type === 'text' && c.text.startsWith('{')), 'no JSON text item');
    const [a, p, missing, relative] = r.structuredContent.results;
    assert.deepEqual(a.content.lines, ['L1: one', 'L2: two']);
    assert.equal(p.image.content_type, 'image/png');
    assert.equal(missing.error.code, 'not_found');
    assert.equal(relative.error.code, 'validation');
  }));

test('edit_files: exact replacement keeps CRLF endings and answers with a diff', () =>
  withAgent(async (client, dir) => {
    const file = join(dir, 'e.txt');
    writeFileSync(file, 'alpha\r\nbeta\r\ngamma\r\n');
    const r = await client.callTool({
      name: 'edit_files',
      arguments: { path: file, edits: [{ old_string: 'beta\n', new_string: 'BETA\n' }] },
    });
    assert.equal(r.isError, undefined, r.content[0].text);
    assert.equal(readFileSync(file, 'utf8'), 'alpha\r\nBETA\r\ngamma\r\n');
    const text = JSON.stringify(r.structuredContent);
    assert.ok(text.includes('-beta') && text.includes('+BETA'), text);
  }));

test('list_dir, glob_files and grep_files on a small tree with a .gitignore', () =>
  withAgent(async (client, dir) => {
    const root = join(dir, 'proj');
    mkdirSync(join(root, 'src', 'deep'), { recursive: true });
    mkdirSync(join(root, 'build'));
    writeFileSync(join(root, '.gitignore'), 'build/\n*.log\n');
    writeFileSync(join(root, 'src', 'a.txt'), 'needle here\n');
    writeFileSync(join(root, 'src', 'deep', 'b.txt'), 'no match\r\nNeedle\r\n');
    writeFileSync(join(root, 'build', 'out.txt'), 'needle in ignored dir\n');
    writeFileSync(join(root, 'debug.log'), 'needle in ignored file\n');

    const listed = await client.callTool({ name: 'list_dir', arguments: { path: root } });
    assert.equal(listed.isError, undefined, listed.content[0].text);
    const paths = listed.structuredContent.entries.map((e) => e.path);
    assert.deepEqual(paths, [...paths].sort(), 'sorted by path');
    assert.ok(paths.includes(join(root, 'src', 'deep', 'b.txt')));
    assert.ok(!paths.some((p) => p.includes(`${root}/build`) || p.endsWith('.log')), 'ignored entries stay out');

    const globbed = await client.callTool({ name: 'glob_files', arguments: { path: root, pattern: '**/*.txt' } });
    assert.deepEqual([...globbed.structuredContent.files].sort(), [join(root, 'src', 'a.txt'), join(root, 'src', 'deep', 'b.txt')]);

    const grepped = await client.callTool({ name: 'grep_files', arguments: { path: root, pattern: '(?i)needle' } });
    assert.deepEqual([...grepped.structuredContent.files].sort(), [join(root, 'src', 'a.txt'), join(root, 'src', 'deep', 'b.txt')]);
    const exact = await client.callTool({ name: 'grep_files', arguments: { path: root, pattern: 'needle' } });
    assert.deepEqual(exact.structuredContent.files, [join(root, 'src', 'a.txt')], 'case-sensitive by default');

    const relative = await client.callTool({ name: 'grep_files', arguments: { path: 'proj', pattern: 'x' } });
    assert.equal(relative.isError, true);
    assert.equal(relative.content[0].text, 'Validation error: path must be absolute: proj');
  }));
