// What the tools tell clients beyond their inputs: the annotations hosts
// read to decide which calls run unattended, and the record answers
// (outputSchema and structuredContent) of the tools whose answer is one;
// and that a client of an older revision sees neither.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { bearer, legacy, modern, startServer, TOOL_NAMES, toolText } from './helpers.mjs';

// readOnly, destructive, idempotent, openWorld: every tool, in listing order.
const HINTS = {
  bash:        [false, true,  false, true],
  read_file:   [true,  false, true,  false],
  write_file:  [false, true,  true,  false],
  edit_file:   [false, true,  false, false],
  list_dir:    [true,  false, true,  false],
  glob:        [true,  false, true,  false],
  grep:        [true,  false, true,  false],
  todo_write:  [false, true,  true,  false],
  todo_read:   [true,  false, true,  false],
  system_info: [true,  false, true,  false],
  job_start:   [false, true,  false, true],
  job_output:  [true,  false, true,  false],
  job_stop:    [false, true,  true,  false],
  job_list:    [true,  false, true,  false],
};
const STRUCTURED = ['todo_write', 'todo_read', 'system_info', 'job_start', 'job_output', 'job_list'];

const annotations = ([readOnlyHint, destructiveHint, idempotentHint, openWorldHint]) =>
  ({ readOnlyHint, destructiveHint, idempotentHint, openWorldHint });

let s;
before(async () => { s = await startServer({ vars: { MCP_SHELL: 'bash' } }); });
after(() => s?.stop());

const at = (version) => ({ headers: { 'MCP-Protocol-Version': version } });
async function listing(era) {
  const r = era === 'modern' ? await modern(s, 'tools/list') : await legacy(s, 'tools/list', undefined, at(era));
  assert.equal(r.status, 200, r.text);
  return r.json.result.tools;
}

describe('the listing', () => {
  for (const era of ['2025-03-26', '2025-06-18', '2025-11-25', 'modern']) {
    test(`every tool states its four hints (${era})`, async () => {
      const tools = await listing(era);
      assert.deepEqual(tools.map((t) => t.name), TOOL_NAMES);
      assert.deepEqual(Object.keys(HINTS), TOOL_NAMES);
      for (const t of tools) assert.deepEqual(t.annotations, annotations(HINTS[t.name]), t.name);
    });
  }

  test('output schemas from 2025-06-18 on, for the record answers only', async () => {
    for (const era of ['2025-06-18', 'modern']) {
      const withSchema = (await listing(era)).filter((t) => t.outputSchema).map((t) => t.name);
      assert.deepEqual(withSchema.sort(), [...STRUCTURED].sort(), era);
    }
    assert.ok((await listing('2025-03-26')).every((t) => !('outputSchema' in t)));
  });

  test('2024-11-05 sees the tools as they were: no annotations, no output schemas, nothing else changed', async () => {
    const old = await listing('2024-11-05');
    const strip = ({ annotations: _a, outputSchema: _o, ...rest }) => rest;
    assert.deepEqual(old, (await listing('2025-11-25')).map(strip));
    assert.ok(old.every((t) => !('annotations' in t) && !('outputSchema' in t)));
  });
});

// The 1.x client validates structuredContent against the listed outputSchema
// and fails the call when they disagree or when a record answer lacks it.
describe('record answers through the TypeScript SDK client', () => {
  let client;
  before(async () => {
    client = new Client({ name: 'e2e-records', version: '0.0.1' });
    await client.connect(new StreamableHTTPClientTransport(new URL(s.url), { requestInit: { headers: bearer(s.token) } }));
    await client.listTools();  // the client learns the output schemas here
  });
  after(() => client?.close());

  const call = (name, args = {}) => client.callTool({ name, arguments: args });

  test('system_info', async () => {
    const r = await call('system_info');
    const lines = toolText(r).split('\n');
    assert.equal(lines.length, 7);
    const info = r.structuredContent;
    assert.equal(lines[0], `OS: ${info.os} ${info.release} (${info.platform}/${info.arch})`);
    assert.deepEqual(lines.slice(1), [`Host: ${info.host}`, `User: ${info.user}`, `Server: ${info.server}`,
      'Shell: bash', `Allowed root: ${s.root}`, 'Access outside root: no']);
    assert.equal(info.allowed_root, s.root);
    assert.equal(info.access_outside_root, false);
  });

  test('todo_write and todo_read answer with the list', async () => {
    const todos = [{ content: 'plan', status: 'completed' }, { content: 'build\nit', status: 'in_progress' }];
    const written = await call('todo_write', { todos });
    assert.equal(toolText(written), '[x] plan\n[~] build\nit');
    assert.deepEqual(written.structuredContent, { todos });
    const read = await call('todo_read');
    assert.equal(toolText(read), '[x] plan\n[~] build\nit');
    assert.deepEqual(read.structuredContent, { todos });
    const emptied = await call('todo_write', { todos: [] });
    assert.equal(toolText(emptied), '(empty)');
    assert.deepEqual(emptied.structuredContent, { todos: [] });
    assert.deepEqual((await call('todo_read')).structuredContent, { todos: [] });
  });

  test('job_start, job_output and job_list answer with the job status', async () => {
    const started = await call('job_start', { command: 'printf "one\\n"; exit 3' });
    const job = started.structuredContent;
    assert.match(toolText(started), new RegExp(`^Started job ${job.job_id} in ${s.root}\\.`));
    assert.equal(job.cwd, s.root);
    assert.match(toolText(started), new RegExp(`\\[next offset: ${job.next_offset}\\]\\n\\[job ${job.job_id}: `));

    // Read until it has ended; each answer's record matches its text.
    let out;
    for (let offset = 0; ;) {
      out = await call('job_output', { job_id: job.job_id, offset, wait_ms: 5000 });
      const r = out.structuredContent;
      assert.match(toolText(out), new RegExp(`\\[next offset: ${r.next_offset}\\]\\n\\[job ${job.job_id}: `));
      offset = r.next_offset;
      if (r.state !== 'running') break;
    }
    const ended = out.structuredContent;
    assert.equal(ended.state, 'exited');
    assert.equal(ended.exit_code, 3);
    assert.equal(ended.next_offset, 4);  // "one\n"
    assert.match(toolText(out), new RegExp(`\\[job ${job.job_id}: exited with code 3 after ${ended.seconds.toFixed(1)} s\\]$`));

    const list = await call('job_list');
    const entry = list.structuredContent.jobs.find((j) => j.job_id === job.job_id);
    assert.equal(entry.state, 'exited');
    assert.equal(entry.exit_code, 3);
    assert.equal(entry.command, 'printf "one\\n"; exit 3');
    assert.match(entry.started, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.ok(list.structuredContent.bytes_held >= 8);
    assert.ok(toolText(list).includes(`[job ${job.job_id}: exited with code 3 after`));
  });

  test('a stopped job reports its signal', async () => {
    const started = (await call('job_start', { command: 'sleep 30' })).structuredContent;
    assert.equal(started.state, 'running');
    await call('job_stop', { job_id: started.job_id });
    const out = (await call('job_output', { job_id: started.job_id, offset: 0, wait_ms: 0 })).structuredContent;
    assert.equal(out.state, 'killed');
    assert.equal(out.signal, 'SIGTERM');
    assert.ok(!('exit_code' in out));
  });

  test('error answers carry no record', async () => {
    for (const [name, args] of [['job_output', { job_id: 999999 }], ['todo_write', { todos: [{ content: 'x', status: 'done' }] }]]) {
      const r = await call(name, args);
      assert.equal(r.isError, true, name);
      assert.match(toolText(r), /^Error: /);
      assert.ok(!('structuredContent' in r), name);
    }
  });
});

describe('older revisions get the answers they always had', () => {
  for (const version of ['2024-11-05', '2025-03-26', null]) {
    test(`${version ?? 'no version header (taken as 2025-03-26)'}: text alone`, async () => {
      const opts = version ? at(version) : {};
      for (const [name, args] of [['todo_write', { todos: [{ content: 'old', status: 'pending' }] }], ['todo_read', {}], ['system_info', {}], ['job_list', {}]]) {
        const r = await legacy(s, 'tools/call', { name, arguments: args }, opts);
        const now = await legacy(s, 'tools/call', { name, arguments: args }, at('2025-06-18'));
        assert.deepEqual(Object.keys(r.json.result), ['content'], name);
        assert.deepEqual(r.json.result.content, now.json.result.content, name);
      }
    });
  }
});
