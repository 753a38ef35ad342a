// The three tools as seen over the wire: task list, argument errors,
// output clamping and machine details.
import assert from 'node:assert/strict';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';

import { callTool, legacy, startServer, toolText } from './helpers.mjs';

const write = (s, todos) => callTool(s, 'todo_write', { todos });
const read = async (s) => toolText(await callTool(s, 'todo_read'));

describe('task list', () => {
  let s;
  before(async () => { s = await startServer(); });
  after(() => s?.stop());

  test('a fresh server has no tasks', async () => {
    assert.equal(await read(s), '(no tasks)');
  });

  const lists = [
    { name: 'one of each status', todos: [['plan', 'pending'], ['build', 'in_progress'], ['ship', 'completed']], text: '[ ] plan\n[~] build\n[x] ship' },
    { name: 'non-ASCII content', todos: [['naïve 😀 — ü', 'completed']], text: '[x] naïve 😀 — ü' },
    { name: 'duplicates kept in order', todos: [['b', 'pending'], ['a', 'pending'], ['b', 'completed']], text: '[ ] b\n[ ] a\n[x] b' },
  ];
  for (const l of lists) {
    test(`write then read: ${l.name}`, async () => {
      const res = await write(s, l.todos.map(([content, status]) => ({ content, status })));
      assert.notEqual(res.isError, true);
      assert.equal(toolText(res), l.text);
      assert.equal(await read(s), l.text);
    });
  }

  test('a write replaces the whole list', async () => {
    await write(s, [{ content: 'one', status: 'pending' }, { content: 'two', status: 'pending' }]);
    await write(s, [{ content: 'three', status: 'completed' }]);
    assert.equal(await read(s), '[x] three');
  });

  test('an empty write answers "(empty)" and clears the list', async () => {
    await write(s, [{ content: 'x', status: 'pending' }]);
    assert.equal(toolText(await write(s, [])), '(empty)');
    assert.equal(await read(s), '(no tasks)');
  });

  test('output is clamped at 60000 units by default', async () => {
    const res = await write(s, [{ content: 'z'.repeat(70_000), status: 'pending' }]);
    const expected = `[ ] ${'z'.repeat(60_000 - 4)}\n\n... [output truncated, 10004 characters omitted]`;
    assert.equal(toolText(res), expected);
    await write(s, []);
  });

  test('unknown fields in an item are not fatal', async () => {
    const res = await write(s, [{ content: 'extra', status: 'pending', priority: 'high' }]);
    assert.notEqual(res.isError, true);
    assert.equal(await read(s), '[ ] extra');
  });

  // Each bad call must name the offending field and leave the saved list alone.
  const invalid = [
    ['status outside the enum', { todos: [{ content: 'a', status: 'done' }] }, 'todos[0].status'],
    ['bad second item', { todos: [{ content: 'a', status: 'pending' }, { content: 'b', status: 'DONE' }] }, 'todos[1].status'],
    ['content not a string', { todos: [{ content: 7, status: 'pending' }] }, 'todos[0].content'],
    ['content missing', { todos: [{ status: 'pending' }] }, 'todos[0].content'],
    ['status missing', { todos: [{ content: 'a' }] }, 'todos[0].status'],
    ['item not an object', { todos: ['a'] }, 'todos[0]'],
    ['todos not an array', { todos: 'a' }, 'todos'],
    ['todos missing', {}, 'todos'],
  ];
  for (const [name, args, field] of invalid) {
    test(`invalid arguments: ${name}`, async () => {
      await write(s, [{ content: 'keep me', status: 'in_progress' }]);
      const res = await callTool(s, 'todo_write', args);
      assert.equal(res.isError, true, JSON.stringify(res));
      const text = toolText(res);
      assert.ok(text.startsWith('Error: '), text);
      assert.ok(text.includes(field), `"${text}" does not name ${field}`);
      assert.equal(await read(s), '[~] keep me');
    });
  }

  test('system_info reports this machine and server', async () => {
    const lines = toolText(await callTool(s, 'system_info')).split('\n');
    assert.equal(lines.length, 7, lines.join('\n'));
    assert.equal(lines[0], `OS: Linux ${os.release()} (linux/x64)`);
    assert.equal(lines[1], `Host: ${os.hostname()}`);
    assert.equal(lines[2], `User: ${os.userInfo().username}`);
    assert.match(lines[3], /\S/);
    assert.deepEqual(lines.slice(4), ['Shell: bash', `Allowed root: ${s.root}`, 'Access outside root: no']);
  });

  test('tool arguments that are not an object are refused', async () => {
    const r = await legacy(s, 'tools/call', { name: 'todo_write', arguments: [] });
    assert.ok(r.json.error || r.json.result?.isError === true, r.text);
  });
});

test('the task list does not survive a restart', async () => {
  const first = await startServer();
  const root = first.root;
  try {
    await write(first, [{ content: 'ephemeral', status: 'pending' }]);
  } finally {
    await first.stop();
  }
  const second = await startServer({ vars: { MCP_ROOT: root } });
  try {
    assert.equal(await read(second), '(no tasks)');
  } finally {
    await second.stop();
  }
});

describe('MCP_MAX_OUTPUT', () => {
  const LIMIT = 100;
  let s;
  before(async () => { s = await startServer({ vars: { MCP_MAX_OUTPUT: String(LIMIT) } }); });
  after(() => s?.stop());

  const suffix = (n) => `\n\n... [output truncated, ${n} characters omitted]`;
  // "[ ] " is 4 units; emoji are 2 UTF-16 units each, so 48 of them end exactly at the limit.
  const cases = [
    { name: 'exactly at the limit stays whole', content: 'x'.repeat(LIMIT - 4), expected: `[ ] ${'x'.repeat(LIMIT - 4)}` },
    { name: 'one unit over is clamped', content: 'x'.repeat(LIMIT - 3), expected: `[ ] ${'x'.repeat(LIMIT - 4)}${suffix(1)}` },
    { name: 'long ASCII', content: 'y'.repeat(300), expected: `[ ] ${'y'.repeat(LIMIT - 4)}${suffix(204)}` },
    { name: 'counted in UTF-16 units', content: '😀'.repeat(100), expected: `[ ] ${'😀'.repeat(48)}${suffix(104)}` },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const res = await write(s, [{ content: c.content, status: 'pending' }]);
      assert.equal(toolText(res), c.expected);
      assert.equal(await read(s), c.expected);
    });
  }

  test('system_info is clamped too', async () => {
    const tiny = await startServer({ vars: { MCP_MAX_OUTPUT: '10' } });
    try {
      const text = toolText(await callTool(tiny, 'system_info'));
      const m = /^OS: Linux \n\n\.\.\. \[output truncated, (\d+) characters omitted\]$/.exec(text);
      assert.ok(m, text);
      assert.ok(Number(m[1]) > 0);
    } finally {
      await tiny.stop();
    }
  });
});
