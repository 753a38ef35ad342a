// The glob and grep tools through the real server: what they list, what they
// skip, their no-match and error texts, and that a long search does not hold
// up other requests.
import assert from 'node:assert/strict';
import { mkdir, rm, symlink, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callTool, makeTempDir, request, startServer, toolText } from './helpers.mjs';

/** Writes a file (folders made as needed) and returns its absolute path. */
async function put(dir, rel, content = 'x', mtimeSec) {
  const p = path.join(dir, rel);
  await mkdir(path.dirname(p), { recursive: true });
  await writeFile(p, content);
  if (mtimeSec !== undefined) await utimes(p, mtimeSec, mtimeSec);
  return p;
}

const okText = (res) => {
  assert.notEqual(res.isError, true, JSON.stringify(res));
  return toolText(res);
};

// A parent folder holding the root, a sibling folder and loose files, so
// that "../*" and absolute patterns have something outside to find.
async function makeLayout() {
  const top = await makeTempDir('brisklet-search-');
  const root = path.join(top, 'root');
  await mkdir(root);
  await put(top, 'up1.txt', 'x', 2000);
  await put(top, 'up2.txt', 'x', 1000);
  await put(top, 'outside/secret.txt', 'needle outside');
  await symlink(path.join(top, 'outside'), path.join(root, 'link-out'));
  await symlink(path.join(top, 'outside/secret.txt'), path.join(root, 'alias.txt'));
  return { top, root };
}

describe('glob', () => {
  const servers = {};
  let top;
  let root;
  before(async () => {
    ({ top, root } = await makeLayout());
    servers.blocked = await startServer({ vars: { MCP_ROOT: root, MCP_ALLOW_OUTSIDE_ROOT: '0' } });
    servers.allowed = await startServer({ vars: { MCP_ROOT: root, MCP_ALLOW_OUTSIDE_ROOT: '1' } });

    // First-level ignored folders are skipped, deeper ones kept.
    await put(root, 'node_modules/a.js', 'x', 100);
    await put(root, 'dist/b.js', 'x', 100);
    await put(root, 'src/node_modules/c.js', 'x', 300);
    await put(root, 'src/dist/d.js', 'x', 200);
    await put(root, 'src/e.js', 'x', 400);
    // Folders only.
    await mkdir(path.join(root, 'dirs/one'), { recursive: true });
    await mkdir(path.join(root, 'dirs/two'));
    // Times with fractions and ties (the ties are found a, b, c by name).
    await put(root, 'times/old.txt', 'x', 1000.25);
    await put(root, 'times/new.txt', 'x', 1000.75);
    for (const n of ['tie-c', 'tie-a', 'tie-b']) await put(root, `times/${n}.txt`, 'x', 1000.5);
    // More than 500: f000 is found first and is the oldest.
    for (let i = 0; i < 520; i++) await put(root, `many/f${String(i).padStart(3, '0')}.log`, 'x', 1_600_000_000 + i);
  });
  after(async () => {
    await servers.blocked?.stop();
    await servers.allowed?.stop();
    if (top) await rm(top, { recursive: true, force: true });
  });

  const glob = (which, args) => callTool(servers[which], 'glob', args);
  const inRoot = (...rels) => rels.map((r) => path.join(root, r)).join('\n');
  const noMatch = (pattern, base = root) => `No matches for "${pattern}" in ${base}`;

  const cases = [
    { name: 'ignored folders only at the first level', args: { pattern: '**/*.js' }, text: () => inRoot('src/e.js', 'src/node_modules/c.js', 'src/dist/d.js') },
    { name: 'ignored folder named literally', args: { pattern: 'node_modules/*.js' }, text: () => noMatch('node_modules/*.js') },
    { name: 'folders only', args: { pattern: 'dirs/*' }, text: () => noMatch('dirs/*') },
    { name: 'trailing ** lists files, not folders', args: { pattern: 'dirs/**' }, text: () => noMatch('dirs/**') },
    { name: 'newest first, fractions count, ties in found order', args: { pattern: 'times/*.txt' }, text: () => inRoot('times/new.txt', 'times/tie-a.txt', 'times/tie-b.txt', 'times/tie-c.txt', 'times/old.txt') },
    { name: 'ties follow the pattern order of braces', args: { pattern: 'times/tie-{c,a,b}.txt' }, text: () => inRoot('times/tie-c.txt', 'times/tie-a.txt', 'times/tie-b.txt') },
    { name: 'relative to dir_path', args: { pattern: '*.js', dir_path: 'src' }, text: () => inRoot('src/e.js') },
    { name: 'no-match text names the resolved base', args: { pattern: '*.none', dir_path: 'src/../dirs' }, text: () => noMatch('*.none', path.join(root, 'dirs')) },
    { name: 'pattern with double quotes in it', args: { pattern: '"q"*' }, text: () => noMatch('"q"*') },
    { name: 'missing base', args: { pattern: '*', dir_path: 'nowhere' }, text: () => noMatch('*', path.join(root, 'nowhere')) },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      assert.equal(okText(await glob('blocked', c.args)), c.text());
    });
  }

  // The same call with outside access blocked and allowed.
  const outside = [
    { name: '../*', pattern: '../*', allowed: () => [path.join(top, 'up1.txt'), path.join(top, 'up2.txt')] },
    { name: 'an absolute pattern', pattern: () => path.join(top, 'up*.txt'), allowed: () => [path.join(top, 'up1.txt'), path.join(top, 'up2.txt')] },
    { name: 'a folder link leaving the root', pattern: 'link-out/*', allowed: () => [path.join(root, 'link-out/secret.txt')] },
    { name: 'a file link leaving the root', pattern: 'alias.*', allowed: () => [path.join(root, 'alias.txt')] },
  ];
  for (const c of outside) {
    test(`outside the root: ${c.name}`, async () => {
      const pattern = typeof c.pattern === 'function' ? c.pattern() : c.pattern;
      assert.equal(okText(await glob('blocked', { pattern })), noMatch(pattern));
      assert.equal(okText(await glob('allowed', { pattern })), c.allowed().join('\n'));
    });
  }

  test('a base outside the root is an error while blocked', async () => {
    const res = await glob('blocked', { pattern: '*', dir_path: '..' });
    assert.equal(res.isError, true);
    assert.equal(
      toolText(res),
      `Error: Path is outside the allowed directory (${root}): ${top}. Set MCP_ALLOW_OUTSIDE_ROOT=1 to allow the whole disk.`,
    );
  });

  test('more than 500 matches: the first 500 found, newest first', async () => {
    const lines = okText(await glob('blocked', { pattern: 'many/*.log' })).split('\n');
    const expected = [];
    for (let i = 499; i >= 0; i--) expected.push(path.join(root, `many/f${String(i).padStart(3, '0')}.log`));
    assert.deepEqual(lines, expected);
  });
});

describe('grep', () => {
  let s;
  let root;
  let top;
  const f = (rel) => path.join(root, rel);
  before(async () => {
    ({ top, root } = await makeLayout());
    s = await startServer({ vars: { MCP_ROOT: root, MCP_ALLOW_OUTSIDE_ROOT: '0' } });
    await put(root, 'names/a.ts', 'hit');
    await put(root, 'names/b.js', 'hit');
    await put(root, 'names/c.{js,ts}', 'hit');
    await put(root, 'names/src/d.ts', 'hit');
    const tail = '\nsizeneedle';
    await put(root, 'size/at.txt', 'x'.repeat(2_000_000 - tail.length) + tail);
    await put(root, 'size/over.txt', 'x'.repeat(2_000_001 - tail.length) + tail);
    await put(root, 'lines/long.txt', `    ${'y'.repeat(400)}\t\n`);
    await put(root, 'lines/foo.txt', 'foo one\n  foo two\nbarfoo\nfoo three\r\nend\r\n');
    await put(root, 'lines/more.txt', 'food\n');
    await put(root, 'lines/empty-pattern.txt', 'a\n\nb');
    await put(root, 'skip/real/r.txt', 'skipneedle');
    await symlink(f('skip/real/r.txt'), f('skip/file-link.txt'));
    await symlink(f('skip/real'), f('skip/dir-link'));
    await put(root, 'skip/node_modules/n.txt', 'skipneedle');
    await put(root, 'skip/deep/er/.git/g.txt', 'skipneedle');
    await put(root, 'skip/deep/er/target/t.txt', 'skipneedle');
    await put(root, 'skip/bin.dat', Buffer.from('skipneedle\n\0'));
    await put(root, 'skip/bad.txt', Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x20, 0x73, 0x6b, 0x69, 0x70, 0x6e, 0x65, 0x65, 0x64, 0x6c, 0x65]));
    await put(root, 'limit/a.txt', 'lim\nlim\n');
    await put(root, 'limit/b.txt', 'lim\n');
    await put(root, 'bomb/a.txt', `${'a'.repeat(100_000)}!\n`);
  });
  after(async () => {
    await s?.stop();
    if (top) await rm(top, { recursive: true, force: true });
  });

  const grep = (args) => callTool(s, 'grep', args);

  const cases = [
    { name: 'name filter ignores case', args: { pattern: 'hit', dir_path: 'names', glob: '*.TS' }, hits: () => [`${f('names/a.ts')}:1: hit`, `${f('names/src/d.ts')}:1: hit`] },
    { name: 'braces in the name filter are literal', args: { pattern: 'hit', dir_path: 'names', glob: '*.{js,ts}' }, hits: () => [`${f('names/c.{js,ts}')}:1: hit`] },
    { name: 'the name filter sees only the name', args: { pattern: 'hit', dir_path: 'names', glob: 'src/*.ts' }, none: 'names' },
    { name: 'an empty name filter takes every file', args: { pattern: 'hit', dir_path: 'names', glob: '' }, hits: () => ['a.ts', 'b.js', 'c.{js,ts}', 'src/d.ts'].map((n) => `${f(`names/${n}`)}:1: hit`) },
    { name: 'exactly 2,000,000 bytes searched, one more skipped', args: { pattern: 'sizeneedle', dir_path: 'size' }, hits: () => [`${f('size/at.txt')}:2: sizeneedle`] },
    { name: 'leading spaces trimmed, cut to 300 units', args: { pattern: 'y', dir_path: 'lines', glob: 'long.txt' }, hits: () => [`${f('lines/long.txt')}:1: ${'y'.repeat(300)}`] },
    { name: '^foo at line starts in every file, CR LF dropped', args: { pattern: '^foo', dir_path: 'lines' }, hits: () => [`${f('lines/foo.txt')}:1: foo one`, `${f('lines/foo.txt')}:4: foo three`, `${f('lines/more.txt')}:1: food`] },
    { name: 'a line is tested without its CR LF', args: { pattern: 'three$', dir_path: 'lines' }, hits: () => [`${f('lines/foo.txt')}:4: foo three`] },
    { name: 'no CR left in a CR LF line', args: { pattern: '\\r', dir_path: 'lines' }, none: 'lines' },
    { name: 'case_insensitive', args: { pattern: 'FOO T', dir_path: 'lines', case_insensitive: true }, hits: () => [`${f('lines/foo.txt')}:2: foo two`, `${f('lines/foo.txt')}:4: foo three`] },
    { name: 'the empty pattern matches every line', args: { pattern: '', dir_path: 'lines', glob: 'empty-pattern.txt' }, hits: () => [1, 2, 3].map((n) => `${f('lines/empty-pattern.txt')}:${n}: ${['a', '', 'b'][n - 1]}`) },
    { name: 'no links, ignored folders or binary files; invalid bytes decoded', args: { pattern: 'skipneedle', dir_path: 'skip' }, hits: () => [`${f('skip/bad.txt')}:1: caf\uFFFD skipneedle`, `${f('skip/real/r.txt')}:1: skipneedle`] },
    { name: 'max_results 1', args: { pattern: 'lim', dir_path: 'limit', max_results: 1 }, hits: () => [`${f('limit/a.txt')}:1: lim`] },
    { name: 'max_results counts across files', args: { pattern: 'lim', dir_path: 'limit', max_results: 3 }, hits: () => [`${f('limit/a.txt')}:1: lim`, `${f('limit/a.txt')}:2: lim`, `${f('limit/b.txt')}:1: lim`] },
    { name: 'max_results 1000 accepted', args: { pattern: 'lim', dir_path: 'limit', max_results: 1000 }, hits: () => [`${f('limit/a.txt')}:1: lim`, `${f('limit/a.txt')}:2: lim`, `${f('limit/b.txt')}:1: lim`] },
    { name: 'no-match text', args: { pattern: 'a/b|c', dir_path: 'names' }, none: 'names' },
    { name: 'missing base', args: { pattern: 'x', dir_path: 'nowhere' }, none: 'nowhere' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const text = okText(await grep(c.args));
      if (c.none !== undefined) assert.equal(text, `No matches for /${c.args.pattern}/ in ${f(c.none)}`);
      else assert.equal(text, c.hits().join('\n'));
    });
  }

  test('searches the root by default', async () => {
    const text = okText(await grep({ pattern: 'needle outside|^lim' }));
    assert.equal(text, [`${f('limit/a.txt')}:1: lim`, `${f('limit/a.txt')}:2: lim`, `${f('limit/b.txt')}:1: lim`].join('\n'));
  });

  const errors = [
    { name: 'one opening parenthesis', args: { pattern: '(' }, text: /^Error: .*(group|parenthes)/i },
    { name: 'the catastrophic ^(a+)+$ on a long line of a\'s', args: { pattern: '^(a+)+$', dir_path: 'bomb' }, text: /^Error: .*too expensive/ },
    { name: 'max_results 0', args: { pattern: 'x', max_results: 0 }, text: /max_results/ },
    { name: 'max_results 1001', args: { pattern: 'x', max_results: 1001 }, text: /max_results/ },
    { name: 'a base outside the root', args: { pattern: 'x', dir_path: '../outside' }, text: /^Error: Path is outside the allowed directory/ },
  ];
  for (const c of errors) {
    test(`error result: ${c.name}`, async () => {
      const res = await grep(c.args);
      assert.equal(res.isError, true, JSON.stringify(res));
      assert.match(toolText(res), c.text);
    });
  }

  // A pattern with no needle for the prefilter: every line goes to the
  // expression, so searching a big tree takes a while.
  const SLOW = '[^\\s]{3}[^\\w\\s]+\\b';
  // Written once, by whichever test needs it first; no test changes it.
  let bigTree;
  const makeBigTree = () => (bigTree ??= (async () => {
    const line = `${'lorem ipsum dolor sit amet '.repeat(3)}\n`;
    // Large enough that a search of it lasts well beyond a request's round trip
    // on a quiet machine too.
    const body = line.repeat(Math.ceil(1_200_000 / line.length));
    for (let i = 0; i < 120; i++) await put(root, `big/d${i % 6}/f${i}.txt`, body);
  })());

  test('the server answers /health while long searches run', { timeout: 120_000 }, async () => {
    await makeBigTree();
    // More searches than workers.
    let pending = 0;
    const calls = [];
    for (let i = 0; i < 4; i++) {
      pending++;
      calls.push(grep({ pattern: SLOW, dir_path: 'big', case_insensitive: true }).finally(() => pending--));
    }
    const health = await request(s.port, { method: 'GET', path: '/health' });
    const stillRunning = pending;
    assert.equal(health.status, 200);
    assert.deepEqual(health.json, { status: 'ok' });
    assert.ok(stillRunning > 0, 'every search ended before /health answered; the tree is too small to show anything');
    for (const res of await Promise.all(calls)) {
      assert.equal(okText(res), `No matches for /${SLOW}/ in ${f('big')}`);
    }
  });

  test('a read_file answers while two long greps run', { timeout: 120_000 }, async () => {
    await makeBigTree();
    await put(root, 'quick.txt', 'quick\n');
    const done = [];
    const greps = [0, 1].map((i) =>
      grep({ pattern: SLOW, dir_path: 'big' }).then((res) => {
        done.push(`grep ${i}`);
        return res;
      }),
    );
    // Both greps reach the server first (no answer depends on this pause).
    await new Promise((resolve) => setTimeout(resolve, 20));
    const read = callTool(s, 'read_file', { file_path: 'quick.txt' }).then((res) => {
      done.push('read_file');
      return res;
    });
    const [g0, g1, r] = await Promise.all([...greps, read]);
    assert.equal(okText(r), '    1\tquick\n    2\t');
    for (const res of [g0, g1]) assert.equal(okText(res), `No matches for /${SLOW}/ in ${f('big')}`);
    assert.deepEqual(done[0], 'read_file', `completion order: ${done.join(', ')}`);
  });
});
