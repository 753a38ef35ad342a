// MCP over raw HTTP in both protocol eras: negotiation, headers, envelopes, errors.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  instructionsFor, legacy, LEGACY_VERSIONS, META_SERVER_INFO, modern, modernMeta, MODERN, post, SERVER_INFO, startServer, TOOL_NAMES, toolText,
} from './helpers.mjs';

const init = (protocolVersion) => ({ protocolVersion, capabilities: {}, clientInfo: { name: 'e2e', version: '0' } });

let s;
before(async () => { s = await startServer(); });
after(() => s?.stop());

function assertJsonAnswer(r) {
  assert.match(r.headers['content-type'] ?? '', /^application\/json/);
  assert.equal(r.headers['mcp-session-id'], undefined, 'the server must not mint sessions');
}

describe('2025 era', () => {
  const negotiation = [
    ...LEGACY_VERSIONS.map((v) => [v, v]),
    ['2024-10-07', '2025-11-25'],
    ['2099-01-01', '2025-11-25'],
    [MODERN, '2025-11-25'],
  ];
  for (const [requested, expected] of negotiation) {
    test(`initialize ${requested} -> ${expected}`, async () => {
      const r = await legacy(s, 'initialize', init(requested), { id: 'init-1' });
      assert.equal(r.status, 200, r.text);
      assertJsonAnswer(r);
      assert.equal(r.json.id, 'init-1');
      const res = r.json.result;
      assert.equal(res.protocolVersion, expected);
      assert.deepEqual(res.serverInfo, SERVER_INFO);
      assert.equal(res.instructions, instructionsFor(s.root));
      assert.equal(typeof res.capabilities.tools, 'object');
    });
  }

  for (const [method, params] of [
    ['notifications/initialized', undefined],
    ['notifications/cancelled', { requestId: 5, reason: 'test' }],
    ['notifications/roots/list_changed', undefined],
  ]) {
    test(`notification ${method} -> 202 without a body`, async () => {
      const r = await legacy(s, method, params, { id: null });
      assert.equal(r.status, 202);
      assert.equal(r.text, '');
    });
  }

  test('ping answers {} and echoes ids of every type', async () => {
    for (const id of [0, 7, 'abc', '', 2 ** 40]) {
      const r = await legacy(s, 'ping', undefined, { id });
      assert.equal(r.status, 200);
      assert.deepEqual(r.json, { jsonrpc: '2.0', id, result: {} });
    }
  });

  test('is stateless: tools/list works without initialize and ignores a client session id', async () => {
    const r = await legacy(s, 'tools/list', {}, { headers: { 'Mcp-Session-Id': 'made-up' } });
    assert.equal(r.status, 200, r.text);
    assertJsonAnswer(r);
    assert.deepEqual(r.json.result.tools.map((t) => t.name), TOOL_NAMES);
  });

  const versionHeader = [
    ...LEGACY_VERSIONS.map((v) => [v, 200]),
    [undefined, 200],
    ['1999-01-01', 400],
    ['2025-11-26', 400],
    ['latest', 400],
    // A modern version announces a 2026 request, which then lacks its _meta envelope.
    [MODERN, 400],
  ];
  for (const [version, status] of versionHeader) {
    test(`MCP-Protocol-Version ${version ?? '(absent)'} on tools/list -> ${status}`, async () => {
      const headers = version === undefined ? {} : { 'MCP-Protocol-Version': version };
      const r = await legacy(s, 'tools/list', {}, { headers });
      assert.equal(r.status, status, r.text);
      if (status === 200) assert.ok(Array.isArray(r.json.result.tools));
      else assert.ok(r.json.error, r.text);
    });
  }

  for (const [name, method, params, code] of [
    ['unknown method', 'no/such', {}, -32601],
    ['server/discover is not a 2025 method', 'server/discover', {}, -32601],
    ['unknown tool', 'tools/call', { name: 'no_such_tool', arguments: {} }, -32602],
  ]) {
    test(`${name} -> JSON-RPC error ${code}`, async () => {
      const r = await legacy(s, method, params, { id: 42 });
      assert.equal(r.json.id, 42);
      assert.equal(r.json.error.code, code, r.text);
      assert.equal(r.json.result, undefined);
    });
  }
});

describe('2026 era', () => {
  test('server/discover describes the server', async () => {
    const r = await modern(s, 'server/discover', {}, { id: 'discover-1' });
    assert.equal(r.status, 200, r.text);
    assertJsonAnswer(r);
    assert.equal(r.json.id, 'discover-1');
    const res = r.json.result;
    assert.equal(res.resultType, 'complete');
    assert.ok(res.supportedVersions.includes(MODERN), JSON.stringify(res.supportedVersions));
    assert.equal(typeof res.capabilities.tools, 'object');
    assert.equal(res.instructions, instructionsFor(s.root));
    assert.ok(Number.isInteger(res.ttlMs) && res.ttlMs >= 0, `ttlMs ${res.ttlMs}`);
    assert.ok(['public', 'private'].includes(res.cacheScope), `cacheScope ${res.cacheScope}`);
    assert.deepEqual(res._meta[META_SERVER_INFO], SERVER_INFO);
    assert.equal(res.serverInfo, undefined, 'identity belongs in _meta');
  });

  test('tools/list is a complete, cacheable result', async () => {
    const r = await modern(s, 'tools/list');
    assert.equal(r.status, 200, r.text);
    assertJsonAnswer(r);
    const res = r.json.result;
    assert.equal(res.resultType, 'complete');
    assert.deepEqual(res.tools.map((t) => t.name), TOOL_NAMES);
    assert.ok(Number.isInteger(res.ttlMs) && res.ttlMs >= 0);
    assert.ok(['public', 'private'].includes(res.cacheScope));
    assert.deepEqual(res._meta[META_SERVER_INFO], SERVER_INFO);
  });

  test('tools/call carries resultType and serverInfo', async () => {
    const r = await modern(s, 'tools/call', { name: 'todo_write', arguments: { todos: [{ content: 'modern', status: 'in_progress' }] } });
    assert.equal(r.status, 200, r.text);
    const res = r.json.result;
    assert.equal(res.resultType, 'complete');
    assert.equal(toolText(res), '[~] modern');
    assert.deepEqual(res._meta[META_SERVER_INFO], SERVER_INFO);
  });

  // Each row breaks one header rule; the request is otherwise valid.
  const b64 = (t) => `=?base64?${Buffer.from(t).toString('base64')}?=`;
  const mismatches = [
    ['MCP-Protocol-Version missing', 'tools/list', {}, { 'MCP-Protocol-Version': undefined }],
    ['MCP-Protocol-Version differs from the body', 'tools/list', {}, { 'MCP-Protocol-Version': '2025-11-25' }],
    ['Mcp-Method missing', 'tools/list', {}, { 'Mcp-Method': undefined }],
    ['Mcp-Method differs', 'tools/list', {}, { 'Mcp-Method': 'tools/call' }],
    ['Mcp-Method differs in case only', 'tools/list', {}, { 'Mcp-Method': 'Tools/List' }],
    ['Mcp-Name missing on tools/call', 'tools/call', { name: 'todo_read' }, { 'Mcp-Name': undefined }],
    ['Mcp-Name differs', 'tools/call', { name: 'todo_read' }, { 'Mcp-Name': 'system_info' }],
    ['Mcp-Name in Base64 of another name', 'tools/call', { name: 'todo_read' }, { 'Mcp-Name': b64('system_info') }],
    ['Mcp-Name with an uppercase sentinel', 'tools/call', { name: 'todo_read' }, { 'Mcp-Name': `=?BASE64?${Buffer.from('todo_read').toString('base64')}?=` }],
  ];
  for (const [name, method, params, headers] of mismatches) {
    test(`${name} -> 400 / -32020`, async () => {
      const r = await modern(s, method, { arguments: {}, ...params }, { id: 'h-1', headers });
      assert.equal(r.status, 400, r.text);
      assert.equal(r.json.id, 'h-1');
      assert.equal(r.json.error.code, -32020, r.text);
    });
  }

  const accepted = [
    ['Mcp-Name in Base64', { 'Mcp-Name': b64('todo_read') }],
    ['header names in another case', { 'MCP-Protocol-Version': undefined, 'Mcp-Method': undefined, 'mcp-protocol-version': MODERN, 'MCP-METHOD': 'tools/call' }],
    ['a client session id, ignored', { 'Mcp-Session-Id': 'made-up' }],
  ];
  for (const [name, headers] of accepted) {
    test(`${name} is accepted`, async () => {
      const r = await modern(s, 'tools/call', { name: 'todo_read', arguments: {} }, { headers });
      assert.equal(r.status, 200, r.text);
      assertJsonAnswer(r);
      assert.equal(r.json.result.resultType, 'complete');
      assert.equal(r.json.result.isError ?? false, false);
    });
  }

  test('an unsupported version in the envelope -> 400 / -32022 listing the supported ones', async () => {
    const r = await modern(s, 'tools/list', {}, { id: 9, version: '2099-01-01' });
    assert.equal(r.status, 400, r.text);
    assert.equal(r.json.id, 9);
    assert.equal(r.json.error.code, -32022);
    assert.ok(r.json.error.data.supported.includes(MODERN), r.text);
    assert.equal(r.json.error.data.requested, '2099-01-01');
  });

  const badEnvelopes = [
    ['clientCapabilities missing', { 'io.modelcontextprotocol/protocolVersion': MODERN }],
    ['clientCapabilities not an object', { ...modernMeta(), 'io.modelcontextprotocol/clientCapabilities': 'all' }],
    ['no _meta at all', undefined],
  ];
  for (const [name, meta] of badEnvelopes) {
    test(`${name} -> 400 / -32602`, async () => {
      const msg = { jsonrpc: '2.0', id: 'e-1', method: 'tools/list', params: meta ? { _meta: meta } : {} };
      const r = await post(s, msg, { 'MCP-Protocol-Version': MODERN, 'Mcp-Method': 'tools/list' });
      assert.equal(r.status, 400, r.text);
      assert.equal(r.json.id, 'e-1');
      assert.equal(r.json.error.code, -32602);
    });
  }

  // Removed or never-advertised methods are unknown in this era.
  for (const method of ['no/such', 'ping', 'initialize', 'logging/setLevel', 'resources/list', 'prompts/list']) {
    test(`${method} -> 404 / -32601`, async () => {
      const params = method === 'initialize' ? init(MODERN) : {};
      const r = await modern(s, method, params, { id: 'm-1' });
      assert.equal(r.status, 404, r.text);
      assert.equal(r.json.id, 'm-1');
      assert.equal(r.json.error.code, -32601);
    });
  }

  test('unknown tool -> JSON-RPC error -32602', async () => {
    const r = await modern(s, 'tools/call', { name: 'no_such_tool', arguments: {} }, { id: 3 });
    assert.equal(r.json.id, 3);
    assert.equal(r.json.error.code, -32602, r.text);
  });

  test('a notification -> 202 without a body', async () => {
    const r = await modern(s, 'notifications/cancelled', { requestId: 1 }, { id: null, headers: { 'Mcp-Method': undefined } });
    assert.equal(r.status, 202, r.text);
    assert.equal(r.text, '');
  });
});
