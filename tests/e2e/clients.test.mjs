// The official TypeScript clients against the real server: the 1.x SDK
// (2025 era) and the 2.x client (2026 era through server/discover).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { Client as ModernClient, StreamableHTTPClientTransport as ModernTransport } from '@modelcontextprotocol/client';
import { Client as SdkClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as SdkTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { bearer, instructionsFor, MODERN, SERVER_INFO, startServer, TOKEN, TOOLS, toolText } from './helpers.mjs';

const CLIENT_INFO = { name: 'e2e-client', version: '0.0.1' };

// The descriptions of the task and environment tools, which these clients exercise.
const DESCRIPTIONS = {
  todo_write: 'Saves or updates the session task list, to keep track of the plan during longer jobs.',
  todo_read: 'Returns the saved task list.',
  system_info: 'Returns machine details: OS, user, allowed root directory and shell.',
};

function assertToolList(tools) {
  assert.deepEqual(tools.map(({ name, title }) => ({ name, title })), TOOLS);
  for (const t of tools) assert.equal(t.inputSchema.type, 'object', t.name);
  for (const [name, description] of Object.entries(DESCRIPTIONS)) {
    assert.equal(tools.find((t) => t.name === name).description, description, name);
  }
  const schema = tools.find((t) => t.name === 'todo_write').inputSchema;
  assert.deepEqual(schema.required, ['todos']);
  const todos = schema.properties.todos;
  assert.equal(todos.type, 'array');
  assert.equal(todos.description, 'The complete task list (replaces the previous one)');
  assert.equal(todos.items.type, 'object');
  assert.deepEqual(todos.items.properties.content, { type: 'string' });
  assert.equal(todos.items.properties.status.type, 'string');
  assert.deepEqual(todos.items.properties.status.enum, ['pending', 'in_progress', 'completed']);
  assert.deepEqual([...todos.items.required].sort(), ['content', 'status']);
  // The read-only tools take no arguments.
  for (const name of ['todo_read', 'system_info']) {
    assert.deepEqual(tools.find((t) => t.name === name).inputSchema.required ?? [], [], name);
  }
}

// Exercises the three tools through any client exposing callTool().
async function exerciseTools(client, root, label) {
  const todos = [{ content: `${label} first`, status: 'completed' }, { content: `${label} second`, status: 'pending' }];
  const expected = `[x] ${label} first\n[ ] ${label} second`;
  const written = await client.callTool({ name: 'todo_write', arguments: { todos } });
  assert.notEqual(written.isError, true);
  assert.equal(toolText(written), expected);
  assert.equal(toolText(await client.callTool({ name: 'todo_read', arguments: {} })), expected);
  const info = toolText(await client.callTool({ name: 'system_info', arguments: {} })).split('\n');
  assert.equal(info.length, 7);
  assert.ok(info.includes(`Allowed root: ${root}`), info.join('\n'));
  const bad = await client.callTool({ name: 'todo_write', arguments: { todos: [{ content: 'x', status: 'done' }] } });
  assert.equal(bad.isError, true);
  assert.match(toolText(bad), /^Error: .*todos\[0\]\.status/);
}

let s;
before(async () => { s = await startServer(); });
after(() => s?.stop());

const open = [];
after(() => Promise.allSettled(open.map((c) => c.close())));

async function sdkClient(token = TOKEN) {
  const client = new SdkClient(CLIENT_INFO);
  const transport = new SdkTransport(new URL(s.url), { requestInit: { headers: bearer(token) } });
  await client.connect(transport);
  open.push(client);
  return { client, transport };
}

/** A 2.x client whose fetch is recorded, to see what actually went over the wire. */
async function modernClient(mode) {
  const wire = [];
  const recordingFetch = async (url, init = {}) => {
    const headers = new Headers(init.headers);
    let bodyMethod;
    try { bodyMethod = JSON.parse(init.body).method; } catch { bodyMethod = undefined; }
    const res = await fetch(url, init);
    wire.push({ method: init.method ?? 'GET', bodyMethod, version: headers.get('mcp-protocol-version'), status: res.status });
    return res;
  };
  const options = mode === undefined ? {} : { versionNegotiation: { mode } };
  const client = new ModernClient(CLIENT_INFO, options);
  const transport = new ModernTransport(new URL(s.url), { requestInit: { headers: bearer() }, fetch: recordingFetch });
  await client.connect(transport);
  open.push(client);
  return { client, wire };
}

describe('@modelcontextprotocol/sdk 1.x client (2025 era)', () => {
  test('connects without a session and learns identity and instructions', async () => {
    const { client, transport } = await sdkClient();
    assert.deepEqual(client.getServerVersion(), SERVER_INFO);
    assert.equal(client.getInstructions(), instructionsFor(s.root));
    assert.equal(typeof client.getServerCapabilities().tools, 'object');
    assert.equal(transport.sessionId, undefined);
    assert.equal(transport.protocolVersion, '2025-11-25');
  });

  test('lists the tools in order with their schemas', async () => {
    const { client } = await sdkClient();
    assertToolList((await client.listTools()).tools);
  });

  test('calls the three tools', async () => {
    const { client } = await sdkClient();
    await exerciseTools(client, s.root, 'sdk');
  });

  test('a wrong passphrase fails the connect with 401', async () => {
    const client = new SdkClient(CLIENT_INFO);
    const transport = new SdkTransport(new URL(s.url), { requestInit: { headers: bearer(`${TOKEN}-wrong`) } });
    await assert.rejects(client.connect(transport), (e) => e.code === 401 || /401|Unauthorized/.test(String(e)));
    await client.close().catch(() => {});
  });
});

describe('@modelcontextprotocol/client 2.x', () => {
  for (const [label, mode] of [['pinned 2026-07-28', { pin: MODERN }], ['auto', 'auto']]) {
    describe(label, () => {
      let client;
      let wire;
      before(async () => ({ client, wire } = await modernClient(mode)));

      test('negotiates the 2026 era through server/discover, never initialize', () => {
        assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
        assert.equal(client.getProtocolEra(), 'modern');
        assert.equal(wire[0]?.bodyMethod, 'server/discover');
        assert.equal(wire[0].status, 200);
        assert.ok(!wire.some((w) => w.bodyMethod === 'initialize' || w.method === 'GET'), JSON.stringify(wire));
        assert.deepEqual(client.getServerVersion(), SERVER_INFO);
        assert.equal(client.getInstructions(), instructionsFor(s.root));
        assert.ok(client.getDiscoverResult().supportedVersions.includes(MODERN));
      });

      test('lists the tools in order with their schemas', async () => {
        assertToolList((await client.listTools()).tools);
        assert.equal(wire.at(-1).bodyMethod, 'tools/list');
        assert.equal(wire.at(-1).version, MODERN);
      });

      test('calls the three tools with 2026 requests', async () => {
        const start = wire.length;
        await exerciseTools(client, s.root, label);
        const calls = wire.slice(start);
        assert.ok(calls.length >= 4);
        assert.ok(calls.every((w) => w.bodyMethod === 'tools/call' && w.version === MODERN && w.status === 200), JSON.stringify(calls));
      });

      test('an unknown tool is rejected with -32602', async () => {
        await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), (e) => e.code === -32602);
      });
    });
  }

  test('default (legacy) mode still works through initialize', async () => {
    const { client, wire } = await modernClient(undefined);
    assert.equal(client.getNegotiatedProtocolVersion(), '2025-11-25');
    assert.equal(wire[0].bodyMethod, 'initialize');
    assertToolList((await client.listTools()).tools);
    await exerciseTools(client, s.root, 'legacy-mode');
  });
});

describe('one task list for every client', () => {
  test('what the 1.x client writes the 2.x client reads, and back', async () => {
    const { client: older } = await sdkClient();
    const { client: newer } = await modernClient({ pin: MODERN });

    await older.callTool({ name: 'todo_write', arguments: { todos: [{ content: 'from 1.x', status: 'in_progress' }] } });
    assert.equal(toolText(await newer.callTool({ name: 'todo_read', arguments: {} })), '[~] from 1.x');

    await newer.callTool({ name: 'todo_write', arguments: { todos: [{ content: 'from 2.x', status: 'completed' }] } });
    assert.equal(toolText(await older.callTool({ name: 'todo_read', arguments: {} })), '[x] from 2.x');
  });
});
