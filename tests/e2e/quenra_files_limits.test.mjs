// The file tools at their limits, through the real binary and the official client: replies that
// must stay below the client's 10 MiB line limit, paths with NUL characters, hostile patterns, far
// modification times and the longest file names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, existsSync, utimesSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, serverEnv, connectClient } from './quenra_harness.mjs';

const CLIENT_LINE_LIMIT = 10 * 1024 * 1024;

async function withAgent(fn, extraEnv = {}) {
  const home = makeHome({});
  const { client } = await connectClient({ args: ['--agent'], env: serverEnv(home, extraEnv) });
  try {
    await fn(client, home.home);
  } finally {
    await client.close();
    home.cleanup();
  }
}

const call = (client, name, args) => client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });

test('read_files and list_dir cut long outputs to fit one reply line', () =>
  withAgent(async (client, dir) => {
    const big = join(dir, 'big.txt');
    const line = 'x'.repeat(70) + ' "quoted" \\ ';
    writeFileSync(big, Array.from({ length: 150000 }, (_, i) => `${i} ${line}`).join('\n'));
    const read = await call(client, 'read_files', { files: [{ path: big }, { path: big }], max_lines: 1000000 });
    assert.equal(read.isError, undefined, read.content[0].text);
    assert.ok(JSON.stringify(read).length < CLIENT_LINE_LIMIT);
    const [first, second] = read.structuredContent.results;
    assert.ok(first.content.line_count > 1000 && first.content.line_count < 150000, `${first.content.line_count}`);
    assert.equal(first.content.lines.length, first.content.line_count);
    assert.equal(first.content.truncation.truncated, true);
    assert.equal(second.content.line_count, 0);
    assert.match(read.structuredContent.message, /^Read 2 files: 2 succeeded, 0 failed \(cut to fit the reply size limit of 8388608 bytes\)$/);
    assert.equal(read.content[0].text.split('\n').length, first.content.line_count + 1, 'the text item matches');

    const many = join(dir, 'many');
    mkdirSync(many);
    const name = 'n'.repeat(160);
    for (let i = 0; i < 40000; i++) writeFileSync(join(many, `${name}${i}`), '');
    const listed = await call(client, 'list_dir', { path: many, max_entries: 100000, depth: 0 });
    assert.equal(listed.isError, undefined, listed.content[0].text);
    assert.ok(JSON.stringify(listed).length < CLIENT_LINE_LIMIT);
    const { entries, count, truncation, message } = listed.structuredContent;
    assert.equal(count, 40000);
    assert.ok(entries.length > 1000 && entries.length < 40000, `${entries.length}`);
    assert.deepEqual(truncation, { truncated: true, total_count: 40000 });
    assert.ok(message.endsWith(`(truncated at ${entries.length}) (cut to fit the reply size limit of 8388608 bytes)`), message);
  }));

test('the reply size limit follows QUENRA_MAX_REPLY_BYTES', () =>
  withAgent(
    async (client, dir) => {
      for (let i = 0; i < 2000; i++) writeFileSync(join(dir, `file-with-a-longer-name-${i}.txt`), 'needle\n');
      const globbed = await call(client, 'glob_files', { path: dir, pattern: '*.txt', limit: 10000 });
      assert.ok(JSON.stringify(globbed).length < 100000);
      assert.ok(globbed.structuredContent.file_count < 2000);
      assert.equal(globbed.structuredContent.truncation.total_count, 2000);
      const grepped = await call(client, 'grep_files', { path: dir, pattern: 'needle', limit: 2000 });
      assert.ok(JSON.stringify(grepped).length < 100000);
      assert.ok(grepped.structuredContent.file_count < 2000);
      assert.match(grepped.structuredContent.message, /\(cut to fit the reply size limit of 100000 bytes\)/);
    },
    { QUENRA_MAX_REPLY_BYTES: '100000' },
  ));

test('a NUL in a path is a validation error, never a shorter path', () =>
  withAgent(async (client, dir) => {
    const cut = join(dir, 'a.txt');
    const written = await call(client, 'write_files', { files: [{ path: `${cut}\u0000.bak`, content: 'x' }] });
    assert.equal(written.structuredContent.results[0].error.code, 'validation');
    assert.equal(written.structuredContent.results[0].error.message, `path must not contain a NUL character: "${cut}\\x00.bak"`);
    assert.equal(existsSync(cut), false);

    writeFileSync(cut, 'secret\n');
    const read = await call(client, 'read_files', { files: [{ path: `${cut}\u0000/../other` }] });
    assert.equal(read.structuredContent.results[0].error.code, 'validation');
    for (const [name, args] of [
      ['list_dir', { path: `${dir}\u0000/etc` }],
      ['glob_files', { path: `${dir}\u0000/etc`, pattern: '*' }],
      ['grep_files', { path: `${cut}\u0000x`, pattern: 'secret' }],
      ['edit_files', { path: `${cut}\u0000x`, edits: [{ old_string: 'secret', new_string: 'public' }] }],
    ]) {
      const r = await call(client, name, args);
      assert.equal(r.isError, true, name);
      assert.match(r.content[0].text, /^Validation error: path must not contain a NUL character: /, name);
    }
    assert.equal(readFileSync(cut, 'utf8'), 'secret\n');
  }));

test('many "**" in a .gitignore and in a glob on a deep tree', () =>
  withAgent(async (client, dir) => {
    const root = join(dir, 'deep');
    let deep = root;
    for (let i = 0; i < 40; i++) deep = join(deep, `d${i % 3}`);
    mkdirSync(deep, { recursive: true });
    mkdirSync(join(root, '.git'));
    writeFileSync(join(deep, 'keep.txt'), 'k');
    writeFileSync(join(deep, 'zzz'), 'z');
    const pattern = '**/**/**/**/**/**/**/**/**/**/zzz';
    writeFileSync(join(root, '.gitignore'), `${pattern}\n`);
    const all = await call(client, 'glob_files', { path: root, pattern: '**' });
    assert.deepEqual(all.structuredContent.files, [join(deep, 'keep.txt')]);
    const listed = await call(client, 'list_dir', { path: root, depth: 20 });
    assert.equal(listed.isError, undefined, listed.content[0].text);

    writeFileSync(join(root, '.gitignore'), '');
    const matched = await call(client, 'glob_files', { path: root, pattern });
    assert.deepEqual(matched.structuredContent.files, [join(deep, 'zzz')]);
  }));

test('modification times after 2262 are listed as they are', () =>
  withAgent(async (client, dir) => {
    const late = join(dir, 'late.txt');
    const recent = join(dir, 'recent.txt');
    writeFileSync(late, 'x');
    writeFileSync(recent, 'x');
    utimesSync(late, new Date('2400-01-01T00:00:00Z'), new Date('2400-01-01T00:00:00Z'));
    utimesSync(recent, new Date('2020-01-01T00:00:00Z'), new Date('2020-01-01T00:00:00Z'));
    const listed = await call(client, 'list_dir', { path: dir, depth: 0 });
    const entry = listed.structuredContent.entries.find((e) => e.name === 'late.txt');
    assert.equal(new Date(entry.modified).getTime(), new Date('2400-01-01T00:00:00Z').getTime(), entry.modified);
    const globbed = await call(client, 'glob_files', { path: dir, pattern: '*.txt' });
    assert.deepEqual(globbed.structuredContent.files, [late, recent], 'newest first');
  }));

test('the longest file names are written and edited; FIFOs are not replaced', () =>
  withAgent(async (client, dir) => {
    const longest = join(dir, `${'L'.repeat(251)}.txt`);
    let r = await call(client, 'write_files', { files: [{ path: longest, content: 'one' }] });
    assert.equal(r.structuredContent.results[0].error, undefined, JSON.stringify(r.structuredContent));
    r = await call(client, 'edit_files', { path: longest, edits: [{ old_string: 'one', new_string: 'two' }] });
    assert.equal(r.isError, undefined, r.content[0].text);
    assert.equal(readFileSync(longest, 'utf8'), 'two');

    const fifo = join(dir, 'pipe');
    execFileSync('mkfifo', [fifo]);
    r = await call(client, 'write_files', { files: [{ path: fifo, content: 'x' }], overwrite: true });
    assert.equal(r.structuredContent.results[0].error.code, 'validation');
    assert.match(r.structuredContent.results[0].error.message, /not a regular file/);
    assert.ok(statSync(fifo).isFIFO());
    assert.deepEqual(readdirSync(dir).filter((n) => n.includes('.tmp-')), []);
  }));
