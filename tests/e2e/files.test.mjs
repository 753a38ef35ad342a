// read_file, write_file, edit_file and list_dir through the real server:
// exact answers, error texts, links, sizes and the bytes left on disk.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { lstatSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { chmod, mkdir, rm, symlink, truncate, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { callTool, legacy, makeTempDir, startServer, toolText } from './helpers.mjs';

const LIMIT_BYTES = 128 * 1024 * 1024;

const outsideError = (root, abs) =>
  `Error: Path is outside the allowed directory (${root}): ${abs}. Set MCP_ALLOW_OUTSIDE_ROOT=1 to allow the whole disk.`;

/** Calls a tool and returns { text, isError } with isError absent on success. */
async function call(s, name, args) {
  const r = await callTool(s, name, args);
  return { text: toolText(r), isError: r.isError };
}
async function good(s, name, args) {
  const r = await call(s, name, args);
  assert.equal(r.isError, undefined, r.text);
  return r.text;
}
async function bad(s, name, args) {
  const r = await call(s, name, args);
  assert.equal(r.isError, true, r.text);
  return r.text;
}

describe('file tools', () => {
  let s;
  let outside;
  let n = 0;
  // A fresh folder per test, so cases never see each other's files.
  const fresh = async () => {
    const d = path.join(s.root, `case${++n}`);
    await mkdir(d);
    return d;
  };
  before(async () => {
    s = await startServer({ vars: { MCP_ALLOW_OUTSIDE_ROOT: '0' } });
    outside = await makeTempDir('brisklet-outside-');
  });
  after(async () => {
    await s?.stop();
    if (outside) await rm(outside, { recursive: true, force: true });
  });

  test('registrations: titles, descriptions, fields and bounds', async () => {
    // As 2024-11-05 lists them: the registrations alone (the hints are tested in tool-metadata.test.mjs).
    const r = await legacy(s, 'tools/list', {}, { headers: { 'MCP-Protocol-Version': '2024-11-05' } });
    const byName = Object.fromEntries(r.json.result.tools.map((t) => [t.name, t]));
    const names = r.json.result.tools.map((t) => t.name).filter((x) => ['read_file', 'write_file', 'edit_file', 'list_dir'].includes(x));
    assert.deepEqual(names, ['read_file', 'write_file', 'edit_file', 'list_dir']);
    const text = (description) => ({ type: 'string', description });
    assert.deepEqual(byName.read_file, {
      name: 'read_file', title: 'Read a file',
      description: 'Reads a text file and returns it with line numbers. Use offset/limit for large files.',
      inputSchema: {
        type: 'object',
        properties: {
          file_path: text('File path, relative to the root or absolute'),
          offset: { type: 'integer', minimum: 1, description: 'First line to read (1-indexed)' },
          limit: { type: 'integer', minimum: 1, maximum: 5000, description: 'Number of lines (default 2000)' },
        },
        required: ['file_path'],
      },
    });
    assert.deepEqual(byName.write_file, {
      name: 'write_file', title: 'Write a file',
      description: 'Creates or overwrites a whole file. Prefer edit_file for partial changes. Missing directories are created.',
      inputSchema: {
        type: 'object',
        properties: { file_path: text('File path'), content: text('Full file content') },
        required: ['file_path', 'content'],
      },
    });
    assert.deepEqual(byName.edit_file, {
      name: 'edit_file', title: 'Edit a file',
      description: 'Exact string replacement inside a file. old_string must appear exactly once (or pass replace_all). ' +
        'Read the file first so you copy the exact text, including indentation.',
      inputSchema: {
        type: 'object',
        properties: {
          file_path: text('File path'),
          old_string: text('Exact text to replace'),
          new_string: text('Replacement text'),
          replace_all: { type: 'boolean', description: 'Replace every occurrence' },
        },
        required: ['file_path', 'old_string', 'new_string'],
      },
    });
    assert.deepEqual(byName.list_dir, {
      name: 'list_dir', title: 'List a directory', description: 'Lists the files and folders in a directory.',
      inputSchema: { type: 'object', properties: { dir_path: text('Directory (defaults to the root)') } },
    });
  });

  describe('read_file', () => {
    const abc = 'a\nb\nc\n';
    const cases = [
      { name: 'a, b, c each ending in a line feed: four lines, the last empty', bytes: abc, args: {}, text: '    1\ta\n    2\tb\n    3\tc\n    4\t' },
      { name: 'offset 2, limit 1: one line and the notice', bytes: abc, args: { offset: 2, limit: 1 }, text: '    2\tb\n\n... [2 more lines, use offset=3]' },
      { name: 'one line remaining: "lines" stays plural', bytes: abc, args: { limit: 3 }, text: '    1\ta\n    2\tb\n    3\tc\n\n... [1 more lines, use offset=4]' },
      { name: 'window reaching the last line: no notice', bytes: abc, args: { offset: 3, limit: 2 }, text: '    3\tc\n    4\t' },
      { name: 'offset on the last line', bytes: abc, args: { offset: 4 }, text: '    4\t' },
      { name: 'offset just beyond the last line', bytes: abc, args: { offset: 5 }, text: '' },
      { name: 'offset far beyond the last line', bytes: abc, args: { offset: 2 ** 53 - 1, limit: 5000 }, text: '' },
      { name: 'offset beyond the 64-bit range', bytes: abc, args: { offset: 1e20 }, text: '' },
      { name: 'offset at the top of the 64-bit range', bytes: abc, args: { offset: 2 ** 63, limit: 5000 }, text: '' },
      { name: 'the empty file: one empty line', bytes: '', args: {}, text: '    1\t' },
      { name: 'no final line feed', bytes: 'only', args: {}, text: '    1\tonly' },
      { name: 'CR LF pairs break lines; a lone CR stays in its line', bytes: 'x\r\ny\rz\r\n\r\r\n', args: {}, text: '    1\tx\n    2\ty\rz\n    3\t\r\n    4\t' },
      { name: 'a final lone CR stays', bytes: 'x\r', args: {}, text: '    1\tx\r' },
      { name: 'invalid UTF-8 shows U+FFFD; a byte-order mark stays', bytes: Buffer.from([0xef, 0xbb, 0xbf, 0x61, 0xff, 0x0a, 0xc3]), args: {}, text: '    1\t\ufeffa\ufffd\n    2\t\ufffd' },
      { name: 'tabs and non-ASCII text as they are', bytes: '\tçé 😀\n', args: {}, text: '    1\t\tçé 😀\n    2\t' },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const f = path.join(await fresh(), 'f.txt');
        await writeFile(f, c.bytes);
        assert.equal(await good(s, 'read_file', { file_path: f, ...c.args }), c.text);
      });
    }

    test('line numbers grow past five characters and are not cut', async () => {
      const d = await fresh();
      await writeFile(path.join(d, 'many.txt'), Array.from({ length: 100_002 }, (_, i) => `L${i + 1}`).join('\n'));
      const rel = path.relative(s.root, path.join(d, 'many.txt'));
      assert.equal(await good(s, 'read_file', { file_path: rel, offset: 9999, limit: 2 }), ' 9999\tL9999\n10000\tL10000\n\n... [90002 more lines, use offset=10001]');
      assert.equal(await good(s, 'read_file', { file_path: rel, offset: 99_999, limit: 3 }), '99999\tL99999\n100000\tL100000\n100001\tL100001\n\n... [1 more lines, use offset=100002]');
    });

    test('a 10 MiB file: the first 2000 lines and the notice', async () => {
      const d = await fresh();
      const lines = 1024 * 1024;
      // Ten bytes a line: nine digits and a line feed.
      const body = Buffer.alloc(lines * 10);
      for (let i = 0; i < lines; i++) body.write(`${String(i + 1).padStart(9, '0')}\n`, i * 10, 'latin1');
      await writeFile(path.join(d, 'big.txt'), body);
      const shown = Array.from({ length: 2000 }, (_, i) => `${String(i + 1).padStart(5, ' ')}\t${String(i + 1).padStart(9, '0')}`);
      const expected = `${shown.join('\n')}\n\n... [${lines + 1 - 2000} more lines, use offset=2001]`;
      assert.equal(await good(s, 'read_file', { file_path: path.join(d, 'big.txt') }), expected);
      const tail = await good(s, 'read_file', { file_path: path.join(d, 'big.txt'), offset: lines, limit: 5000 });
      assert.equal(tail, `${lines}\t${String(lines).padStart(9, '0')}\n${lines + 1}\t`);
    });

    test('relative, dotted and root-absolute paths name the same file', async () => {
      const d = await fresh();
      await writeFile(path.join(d, 'r.txt'), 'same');
      const rel = path.relative(s.root, d);
      for (const p of [`${rel}/r.txt`, `./${rel}/../${rel}/r.txt`, path.join(d, 'r.txt')]) {
        assert.equal(await good(s, 'read_file', { file_path: p }), '    1\tsame', p);
      }
    });
  });

  describe('write_file', () => {
    test('folders are made, "Created" then "Overwrote", line counts', async () => {
      const d = await fresh();
      const f = path.join(d, 'new', 'deeper', 'f.txt');
      const rel = path.relative(s.root, f);
      assert.equal(await good(s, 'write_file', { file_path: rel, content: 'a\nb' }), `Created: ${f} (2 lines)`);
      assert.equal(readFileSync(f, 'utf8'), 'a\nb');
      const steps = [
        { content: 'x\ny\n', text: `Overwrote: ${f} (3 lines)` },
        { content: '', text: `Overwrote: ${f} (1 lines)` },
        { content: 'one', text: `Overwrote: ${f} (1 lines)` },
        { content: 'r\r\ns\rt\r\n', text: `Overwrote: ${f} (3 lines)` },
      ];
      for (const st of steps) {
        assert.equal(await good(s, 'write_file', { file_path: rel, content: st.content }), st.text);
        assert.equal(readFileSync(f, 'utf8'), st.content);
      }
      assert.equal(await good(s, 'write_file', { file_path: path.join(d, 'empty.txt'), content: '' }), `Created: ${path.join(d, 'empty.txt')} (1 lines)`);
      assert.equal(statSync(path.join(d, 'empty.txt')).size, 0);
    });

    test('content is written as UTF-8 without a byte-order mark', async () => {
      const f = path.join(await fresh(), 'u.txt');
      await good(s, 'write_file', { file_path: f, content: 'é😀\u2028' });
      assert.deepEqual(readFileSync(f), Buffer.from('é😀\u2028', 'utf8'));
    });

    test('an overwrite keeps the permission bits, leaves no temporary file', async () => {
      const d = await fresh();
      const f = path.join(d, 'p.sh');
      await writeFile(f, 'old');
      for (const mode of [0o640, 0o755, 0o600]) {
        await chmod(f, mode);
        await good(s, 'write_file', { file_path: f, content: `mode ${mode}` });
        assert.equal(statSync(f).mode & 0o7777, mode);
        await good(s, 'edit_file', { file_path: f, old_string: 'mode', new_string: 'MODE' });
        assert.equal(statSync(f).mode & 0o7777, mode);
        assert.equal(readFileSync(f, 'utf8'), `MODE ${mode}`);
      }
      assert.deepEqual(readdirSync(d), ['p.sh']);
    });

    test('a folder in the way and a file in place of a folder are refused', async () => {
      const d = await fresh();
      await mkdir(path.join(d, 'sub'));
      await writeFile(path.join(d, 'plain'), 'keep');
      assert.match(await bad(s, 'write_file', { file_path: path.join(d, 'sub'), content: 'x' }),
        new RegExp(`^Error: EISDIR: is a directory, \\w+ '${path.join(d, 'sub')}'$`));
      assert.match(await bad(s, 'write_file', { file_path: path.join(d, 'plain', 'x.txt'), content: 'x' }),
        /^Error: ENOTDIR: not a directory, \w+ '.*plain.*'$/);
      assert.equal(readFileSync(path.join(d, 'plain'), 'utf8'), 'keep');
      assert.deepEqual(readdirSync(d).sort(), ['plain', 'sub']);
      assert.deepEqual(readdirSync(path.join(d, 'sub')), []);
    });
  });

  describe('edit_file', () => {
    const dup = 'x = 1\ny = 1\n';
    const cases = [
      { name: '$& and $1 are written literally', bytes: 'price: X.', args: { old_string: 'X', new_string: "$&$1$$$'$`" }, text: 'Edited {f} (1 replacement(s))', after: "price: $&$1$$$'$`." },
      { name: 'aa in aaa: one occurrence, the first two characters', bytes: 'aaa', args: { old_string: 'aa', new_string: 'b' }, text: 'Edited {f} (1 replacement(s))', after: 'ba' },
      { name: 'aa in aaaa with replace_all: two, not three', bytes: 'aaaa', args: { old_string: 'aa', new_string: 'b', replace_all: true }, text: 'Edited {f} (2 replacement(s))', after: 'bb' },
      { name: 'replace_all of 100 occurrences, at both ends too', bytes: 'x,'.repeat(100), args: { old_string: 'x', new_string: 'yy', replace_all: true }, text: 'Edited {f} (100 replacement(s))', after: 'yy,'.repeat(100) },
      { name: 'replace_all of 20 occurrences (written as pieces)', bytes: 'ab'.repeat(20), args: { old_string: 'b', new_string: '', replace_all: true }, text: 'Edited {f} (20 replacement(s))', after: 'a'.repeat(20) },
      { name: 'two occurrences without replace_all: refused, unchanged', bytes: dup, args: { old_string: '= 1', new_string: '= 2' }, error: 'Error: old_string appears 2 times. Add more context or pass replace_all: true.' },
      { name: 'two occurrences with replace_all false: refused', bytes: dup, args: { old_string: '= 1', new_string: '= 2', replace_all: false }, error: 'Error: old_string appears 2 times. Add more context or pass replace_all: true.' },
      { name: 'two occurrences with replace_all: both, reported 2', bytes: dup, args: { old_string: '= 1', new_string: '= 2', replace_all: true }, text: 'Edited {f} (2 replacement(s))', after: 'x = 2\ny = 2\n' },
      { name: 'one occurrence with replace_all: reported 1', bytes: dup, args: { old_string: 'x', new_string: 'z', replace_all: true }, text: 'Edited {f} (1 replacement(s))', after: 'z = 1\ny = 1\n' },
      { name: 'not found', bytes: dup, args: { old_string: 'w', new_string: 'v' }, error: 'Error: old_string was not found in the file.' },
      { name: 'letter case counts', bytes: dup, args: { old_string: 'X = 1', new_string: 'v' }, error: 'Error: old_string was not found in the file.' },
      { name: 'a CR LF pair must be given as such', bytes: 'a\r\nb', args: { old_string: 'a\nb', new_string: 'c' }, error: 'Error: old_string was not found in the file.' },
      { name: 'a CR LF pair given matches', bytes: 'a\r\nb', args: { old_string: 'a\r\nb', new_string: 'c' }, text: 'Edited {f} (1 replacement(s))', after: 'c' },
      { name: 'the empty old_string is refused', bytes: dup, args: { old_string: '', new_string: 'v' }, error: 'Error: old_string must not be empty.' },
      { name: 'the empty old_string is refused on the empty file too', bytes: '', args: { old_string: '', new_string: 'v', replace_all: true }, error: 'Error: old_string must not be empty.' },
      { name: 'replacing with nothing', bytes: 'keep-drop-keep', args: { old_string: '-drop', new_string: '' }, text: 'Edited {f} (1 replacement(s))', after: 'keep-keep' },
      { name: 'non-ASCII text', bytes: 'naïve 😀 café', args: { old_string: '😀', new_string: '🙂é' }, text: 'Edited {f} (1 replacement(s))', after: 'naïve 🙂é café' },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const f = path.join(await fresh(), 'e.txt');
        await writeFile(f, c.bytes);
        const r = await call(s, 'edit_file', { file_path: f, ...c.args });
        if (c.error) {
          assert.deepEqual(r, { text: c.error, isError: true });
          assert.deepEqual(readFileSync(f), Buffer.from(c.bytes));
        } else {
          assert.deepEqual(r, { text: c.text.replace('{f}', f), isError: undefined });
          assert.equal(readFileSync(f, 'utf8'), c.after);
        }
        assert.deepEqual(readdirSync(path.dirname(f)), ['e.txt']);
      });
    }

    test('a file that is not UTF-8 keeps every byte outside the replaced text', async () => {
      const f = path.join(await fresh(), 'latin1.txt');
      const before = Buffer.concat([
        Buffer.from([0xef, 0xbb, 0xbf, 0xff, 0xfe, 0x00, 0xe9, 0x0d]), Buffer.from('caf'), Buffer.from([0xe9]),
        Buffer.from(' target '), Buffer.from([0xc3, 0x28, 0x80, 0xf0, 0x9f, 0x98, 0x0a]),
      ]);
      await writeFile(f, before);
      assert.equal(await good(s, 'edit_file', { file_path: f, old_string: 'target', new_string: 'dart 😀' }), `Edited ${f} (1 replacement(s))`);
      const at = before.indexOf('target');
      assert.deepEqual(readFileSync(f), Buffer.concat([before.subarray(0, at), Buffer.from('dart 😀'), before.subarray(at + 6)]));
    });

    test('a missing file and a folder', async () => {
      const d = await fresh();
      const args = { old_string: 'a', new_string: 'b' };
      assert.equal(await bad(s, 'edit_file', { file_path: path.join(d, 'none.txt'), ...args }),
        `Error: ENOENT: no such file or directory, open '${path.join(d, 'none.txt')}'`);
      assert.match(await bad(s, 'edit_file', { file_path: d, ...args }), new RegExp(`^Error: EISDIR: is a directory, \\w+ '${d}'$`));
      assert.deepEqual(readdirSync(d), []);
    });
  });

  describe('list_dir', () => {
    const cases = [
      { name: 'folders a-b and a: the hyphen sorts before the slash', dirs: ['a', 'a-b'], files: [], rows: ['  dir   a-b/', '  dir   a/'] },
      { name: 'upper case before lower case; folders before files', dirs: ['b', 'A'], files: [['a', ''], ['B', 'xy']], rows: ['  dir   A/', '  dir   b/', '  file  B  (2 bytes)', '  file  a  (0 bytes)'] },
      // U+1F600 is D83D DE00 in UTF-16, below U+FF61, though above it as a code point.
      { name: 'a non-BMP name sorts by UTF-16 code units', dirs: [], files: [['\uff61', 'x'], ['😀', 'xyz'], ['é', '']], rows: ['  file  é  (0 bytes)', '  file  😀  (3 bytes)', '  file  \uff61  (1 bytes)'] },
      { name: 'hidden entries and ignored folder names are listed', dirs: ['node_modules', '.git'], files: [['.env', 'k=v']], rows: ['  dir   .git/', '  dir   node_modules/', '  file  .env  (3 bytes)'] },
    ];
    for (const c of cases) {
      test(c.name, async () => {
        const d = await fresh();
        for (const x of c.dirs) await mkdir(path.join(d, x));
        for (const [x, body] of c.files) await writeFile(path.join(d, x), body);
        assert.equal(await good(s, 'list_dir', { dir_path: path.relative(s.root, d) }), [d, ...c.rows].join('\n'));
      });
    }

    test('an empty folder', async () => {
      const d = await fresh();
      assert.equal(await good(s, 'list_dir', { dir_path: d }), `${d} (empty)`);
    });

    test('without dir_path: the root', async () => {
      const t = await good(s, 'list_dir', {});
      assert.equal(t.split('\n')[0], s.root);
      assert.ok(t.split('\n').includes(`  dir   case${n}/`), t);
    });

    test('links: sizes of their targets, none for a dangling link', async () => {
      const d = await fresh();
      await writeFile(path.join(d, 'data'), '12345');
      await mkdir(path.join(d, 'folder'));
      await symlink('data', path.join(d, 'to-data'));
      await symlink('folder', path.join(d, 'to-folder'));
      await symlink('missing', path.join(d, 'dangling'));
      const folderSize = statSync(path.join(d, 'folder')).size;
      assert.equal(await good(s, 'list_dir', { dir_path: d }), [
        d,
        '  dir   folder/',
        '  file  dangling',
        '  file  data  (5 bytes)',
        '  file  to-data  (5 bytes)',
        `  file  to-folder  (${folderSize} bytes)`,
      ].join('\n'));
    });

    test('a file and a missing folder fail with the system error', async () => {
      const d = await fresh();
      await writeFile(path.join(d, 'f'), '');
      assert.match(await bad(s, 'list_dir', { dir_path: path.join(d, 'f') }), new RegExp(`^Error: ENOTDIR: not a directory, \\w+ '${path.join(d, 'f')}'$`));
      assert.match(await bad(s, 'list_dir', { dir_path: path.join(d, 'no') }), new RegExp(`^Error: ENOENT: no such file or directory, \\w+ '${path.join(d, 'no')}'$`));
    });
  });

  describe('failures of reading', () => {
    test('a folder and a missing file name the error and the path', async () => {
      const d = await fresh();
      assert.match(await bad(s, 'read_file', { file_path: d }), new RegExp(`^Error: EISDIR: is a directory, \\w+ '${d}'$`));
      assert.equal(await bad(s, 'read_file', { file_path: path.join(d, 'gone') }), `Error: ENOENT: no such file or directory, open '${path.join(d, 'gone')}'`);
    });

    test('a file above 128 MiB is refused by read_file and edit_file without being read', async () => {
      const d = await fresh();
      // Sparse files: no disk used, and the terabyte one could not be read in time.
      for (const size of [LIMIT_BYTES + 1, 2 ** 40]) {
        const f = path.join(d, `big-${size}`);
        await writeFile(f, '');
        await truncate(f, size);
        const msg = `Error: File too large: ${f} is ${size} bytes; files of at most ${LIMIT_BYTES} bytes can be read.`;
        // The 1 TiB file could never be read within the test's time-out, so an
        // answer at all shows the size was checked before reading.
        assert.equal(await bad(s, 'read_file', { file_path: f }), msg);
        assert.equal(await bad(s, 'edit_file', { file_path: f, old_string: '\u0000', new_string: 'x' }), msg);
        assert.equal(statSync(f).size, size);
      }
      assert.equal(readdirSync(d).length, 2);
    });
    // The server answers every request on one thread: a read that waits
    // for a writer would stop it for good.
    test('a named pipe without a writer reads as empty and blocks nothing', async () => {
      const d = await fresh();
      const fifo = path.join(d, 'pipe');
      execFileSync('mkfifo', [fifo]);
      const answer = call(s, 'read_file', { file_path: fifo });
      const late = new Promise((resolve) => setTimeout(() => resolve('no answer within 5 s'), 5000).unref());
      assert.deepEqual(await Promise.race([answer, late]), { text: '    1\t', isError: undefined });
      assert.equal(await good(s, 'list_dir', { dir_path: d }), `${d}\n  file  pipe  (0 bytes)`);
    });
  });

  describe('links', () => {
    test('a link inside the root is reported under its target', async () => {
      const d = await fresh();
      await mkdir(path.join(d, 'real'));
      await writeFile(path.join(d, 'real', 'f.txt'), 'one\n');
      await symlink('real', path.join(d, 'alias'));
      await symlink('real/f.txt', path.join(d, 'file-alias'));
      const target = path.join(d, 'real', 'f.txt');
      assert.equal(await good(s, 'read_file', { file_path: path.join(d, 'alias', 'f.txt') }), '    1\tone\n    2\t');
      assert.equal(await good(s, 'write_file', { file_path: path.join(d, 'file-alias'), content: 'two\n' }), `Overwrote: ${target} (2 lines)`);
      assert.equal(await good(s, 'edit_file', { file_path: path.join(d, 'alias', 'f.txt'), old_string: 'two', new_string: 'three' }), `Edited ${target} (1 replacement(s))`);
      assert.equal(await good(s, 'list_dir', { dir_path: path.join(d, 'alias') }), `${path.join(d, 'real')}\n  file  f.txt  (6 bytes)`);
      assert.ok(lstatSync(path.join(d, 'file-alias')).isSymbolicLink());
      assert.equal(readFileSync(target, 'utf8'), 'three\n');
      // A dangling link inside: writing creates its target.
      await symlink('later.txt', path.join(d, 'pending'));
      assert.equal(await good(s, 'write_file', { file_path: path.join(d, 'pending'), content: 'x' }), `Created: ${path.join(d, 'later.txt')} (1 lines)`);
      assert.ok(lstatSync(path.join(d, 'pending')).isSymbolicLink());
    });

    test('a link pointing outside the root is refused by every tool', async () => {
      const d = await fresh();
      await writeFile(path.join(outside, 'secret.txt'), 'outside');
      await symlink(outside, path.join(d, 'out-dir'));
      await symlink(path.join(outside, 'secret.txt'), path.join(d, 'out-file'));
      await symlink(path.join(outside, 'not-yet.txt'), path.join(d, 'out-dangling'));
      const calls = [
        ['read_file', { file_path: path.join(d, 'out-file') }, path.join(d, 'out-file')],
        ['read_file', { file_path: path.join(d, 'out-dir', 'secret.txt') }, path.join(d, 'out-dir', 'secret.txt')],
        ['write_file', { file_path: path.join(d, 'out-file'), content: 'x' }, path.join(d, 'out-file')],
        ['write_file', { file_path: path.join(d, 'out-dangling'), content: 'x' }, path.join(d, 'out-dangling')],
        ['write_file', { file_path: path.join(d, 'out-dir', 'new', 'n.txt'), content: 'x' }, path.join(d, 'out-dir', 'new', 'n.txt')],
        ['edit_file', { file_path: path.join(d, 'out-file'), old_string: 'outside', new_string: 'x' }, path.join(d, 'out-file')],
        ['list_dir', { dir_path: path.join(d, 'out-dir') }, path.join(d, 'out-dir')],
        ['read_file', { file_path: '../x' }, path.resolve(s.root, '../x')],
      ];
      for (const [tool, args, abs] of calls) {
        assert.equal(await bad(s, tool, args), outsideError(s.root, abs), `${tool} ${JSON.stringify(args)}`);
      }
      assert.deepEqual(readdirSync(outside), ['secret.txt']);
      assert.equal(readFileSync(path.join(outside, 'secret.txt'), 'utf8'), 'outside');
    });

    test('write_file through a link loop is refused and writes nothing', async () => {
      const d = await fresh();
      await symlink('loop-b', path.join(d, 'loop-a'));
      await symlink('loop-a', path.join(d, 'loop-b'));
      assert.match(await bad(s, 'write_file', { file_path: path.join(d, 'loop-a'), content: 'x' }), /^Error: ELOOP: too many levels of symbolic links, \w+ '.*loop-[ab]'$/);
      assert.match(await bad(s, 'read_file', { file_path: path.join(d, 'loop-a') }), /^Error: ELOOP: /);
      assert.ok(lstatSync(path.join(d, 'loop-a')).isSymbolicLink());
      assert.ok(lstatSync(path.join(d, 'loop-b')).isSymbolicLink());
      assert.deepEqual(readdirSync(d).sort(), ['loop-a', 'loop-b']);
    });
  });
});
