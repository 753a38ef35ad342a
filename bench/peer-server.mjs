// Reference MCP server on the official TypeScript SDK, exposing the same tools as
// brisklet (the task list, system_info, read_file and edit_file), so bench/run
// and bench/files can compare both under identical requests.
// Stateless Streamable HTTP with JSON responses, one fresh server+transport per
// request, as in the SDK's stateless example.
import { timingSafeEqual, createHash } from 'node:crypto';
import os from 'node:os';
import path from 'node:path';
import { readFile, writeFile } from 'node:fs/promises';
import express from 'express';
import * as z from 'zod/v4';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { localhostHostValidation } from '@modelcontextprotocol/sdk/server/middleware/hostHeaderValidation.js';

const HOST = '127.0.0.1';
const PORT = Number(process.env.PORT);
const TOKEN = process.env.MCP_TOKEN ?? '';
const ROOT = process.env.MCP_ROOT ?? process.cwd();
const MAX_OUTPUT = Number(process.env.MCP_MAX_OUTPUT ?? 60000);

if (!Number.isInteger(PORT) || PORT <= 0 || PORT > 65535) {
  console.error('peer-server: set PORT to a TCP port');
  process.exit(2);
}
if (TOKEN.length === 0) {
  console.error('peer-server: set MCP_TOKEN');
  process.exit(2);
}

// Process-wide, because each request gets a new McpServer in stateless mode.
let todos = [];

const MARKS = { pending: '[ ]', in_progress: '[~]', completed: '[x]' };

function renderTodos(list) {
  if (list.length === 0) return '(no tasks)';
  return list.map((t) => `${MARKS[t.status]} ${t.content}`).join('\n');
}

function currentUser() {
  // userInfo() throws when the uid has no passwd entry (common in containers).
  try {
    return os.userInfo().username;
  } catch {
    return process.env.USER ?? String(process.getuid?.() ?? 'unknown');
  }
}

function text(s) {
  return { content: [{ type: 'text', text: s }] };
}

// Same limit and notice as brisklet, so both send answers of the same size.
function clamp(s) {
  if (s.length <= MAX_OUTPUT) return s;
  return `${s.slice(0, MAX_OUTPUT)}\n\n... [output truncated, ${s.length - MAX_OUTPUT} characters omitted]`;
}

// The file tools for bench/files, written the plain way a Node server would:
// the whole file read into a string, split into lines, the window numbered.
async function readNumbered(filePath, offset, limit) {
  const lines = (await readFile(filePath, 'utf8')).split('\n');
  const window = lines.slice(offset - 1, offset - 1 + limit);
  const out = window
    .map((line, i) => `${String(offset + i).padStart(5)}\t${line.endsWith('\r') ? line.slice(0, -1) : line}`)
    .join('\n');
  const lastShown = offset - 1 + window.length;
  if (window.length > 0 && lastShown < lines.length) {
    return `${out}\n\n... [${lines.length - lastShown} more lines, use offset=${lastShown + 1}]`;
  }
  return out;
}

// Read, replace the exact string, write back.
async function editExact(filePath, oldString, newString, replaceAll) {
  if (oldString.length === 0) throw new Error('old_string must not be empty.');
  const content = await readFile(filePath, 'utf8');
  const parts = content.split(oldString);
  const count = parts.length - 1;
  if (count === 0) throw new Error('old_string was not found in the file.');
  if (count > 1 && !replaceAll) {
    throw new Error(`old_string appears ${count} times. Add more context or pass replace_all: true.`);
  }
  const edited = replaceAll ? parts.join(newString) : content.replace(oldString, () => newString);
  await writeFile(filePath, edited, 'utf8');
  return `Edited ${filePath} (${replaceAll ? count : 1} replacement(s))`;
}

function buildServer() {
  const server = new McpServer({ name: 'bench-peer', version: '1.0.0' });

  server.registerTool(
    'todo_write',
    {
      title: 'Save the task list',
      description:
        'Saves or updates the session task list, to keep track of the plan during longer jobs.',
      inputSchema: {
        todos: z
          .array(
            z.object({
              content: z.string(),
              status: z.enum(['pending', 'in_progress', 'completed']),
            }),
          )
          .describe('The complete task list (replaces the previous one)'),
      },
    },
    async ({ todos: next }) => {
      todos = next.map(({ content, status }) => ({ content, status }));
      return text(renderTodos(todos));
    },
  );

  server.registerTool(
    'todo_read',
    { title: 'Read the task list', description: 'Returns the saved task list.' },
    async () => text(renderTodos(todos)),
  );

  server.registerTool(
    'system_info',
    {
      title: 'Environment info',
      description: 'Returns machine details: OS, user, allowed root directory and shell.',
    },
    async () =>
      text(
        [
          `os: ${os.type()} ${os.release()} ${os.arch()}`,
          `user: ${currentUser()}`,
          `root: ${ROOT}`,
          `shell: ${process.env.SHELL ?? '/bin/sh'}`,
        ].join('\n'),
      ),
  );

  server.registerTool(
    'read_file',
    {
      title: 'Read a file',
      description: 'Reads a text file and returns it with line numbers. Use offset/limit for large files.',
      inputSchema: {
        file_path: z.string().describe('File path, relative to the root or absolute'),
        offset: z.number().int().min(1).optional().describe('First line to read (1-indexed)'),
        limit: z.number().int().min(1).max(5000).optional().describe('Number of lines (default 2000)'),
      },
    },
    async ({ file_path, offset = 1, limit = 2000 }) =>
      text(clamp(await readNumbered(path.resolve(ROOT, file_path), offset, limit))),
  );

  server.registerTool(
    'edit_file',
    {
      title: 'Edit a file',
      description:
        'Exact string replacement inside a file. old_string must appear exactly once (or pass replace_all).',
      inputSchema: {
        file_path: z.string().describe('File path'),
        old_string: z.string().describe('Exact text to replace'),
        new_string: z.string().describe('Replacement text'),
        replace_all: z.boolean().optional().describe('Replace every occurrence'),
      },
    },
    async ({ file_path, old_string, new_string, replace_all = false }) =>
      text(clamp(await editExact(path.resolve(ROOT, file_path), old_string, new_string, replace_all))),
  );

  return server;
}

// Hash both sides so timingSafeEqual gets equal lengths and the length of the
// passphrase does not leak through timing either.
const tokenDigest = createHash('sha256').update(TOKEN).digest();
function bearerOk(header) {
  if (typeof header !== 'string' || !header.startsWith('Bearer ')) return false;
  const given = createHash('sha256').update(header.slice(7)).digest();
  return timingSafeEqual(given, tokenDigest);
}

function jsonRpcError(res, status, code, message) {
  res.status(status).json({ jsonrpc: '2.0', error: { code, message }, id: null });
}

const app = express();
app.disable('x-powered-by');
app.use(localhostHostValidation());
// Auth before body parsing, so unauthenticated requests cost as little as possible.
app.use((req, res, next) => {
  if (bearerOk(req.headers.authorization)) return next();
  res.set('WWW-Authenticate', 'Bearer');
  jsonRpcError(res, 401, -32001, 'Unauthorized');
});
app.use(express.json({ limit: '4mb' }));

app.post('/mcp', async (req, res) => {
  const server = buildServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: true,
  });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  try {
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  } catch (err) {
    console.error('peer-server: request failed:', err);
    if (!res.headersSent) jsonRpcError(res, 500, -32603, 'Internal server error');
  }
});

// Stateless: no standalone SSE stream and no session to delete.
const notAllowed = (req, res) => {
  res.set('Allow', 'POST');
  jsonRpcError(res, 405, -32000, 'Method not allowed.');
};
app.get('/mcp', notAllowed);
app.delete('/mcp', notAllowed);

const httpServer = app.listen(PORT, HOST, (err) => {
  if (err) {
    console.error('peer-server: cannot listen:', err.message);
    process.exit(1);
  }
  console.log(`  peer listening on http://${HOST}:${PORT}/mcp`);
});
httpServer.on('error', (err) => {
  console.error('peer-server: cannot listen:', err.message);
  process.exit(1);
});

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    httpServer.close();
    process.exit(0);
  });
}
