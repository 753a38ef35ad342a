// A loopback HTTPS server standing in for client web sites that publish
// OAuth client metadata documents, with a CA made afresh for each run.
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

/** Makes a CA and a certificate signed by it for 127.0.0.1 and localhost. */
async function makeCertificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=brisklet test CA', '-keyout', 'ca.key', '-out', 'ca.pem');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', '/CN=127.0.0.1', '-keyout', 'site.key', '-out', 'site.csr');
  await writeFile(path.join(dir, 'site.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  run('x509', '-req', '-in', 'site.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', 'site.ext', '-out', 'site.pem');
  // A second, self-signed certificate that the test CA does not vouch for.
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', 'rogue.key', '-out', 'rogue.pem');
  const read = (f) => readFile(path.join(dir, f));
  return { caFile: path.join(dir, 'ca.pem'), key: await read('site.key'), cert: await read('site.pem'),
    rogueKey: await read('rogue.key'), rogueCert: await read('rogue.pem') };
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

/**
 * Starts the document server. `routes` maps a path to a handler
 * (req, res, { base }) where base is "https://127.0.0.1:PORT". Every request
 * is counted by path in `hits`.
 */
export async function startDocumentServer(routes) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'brisklet-cimd-'));
  const certs = await makeCertificates(dir);
  const hits = {};
  const sockets = new Set();
  const handler = (req, res) => {
    const p = new URL(req.url, 'https://x').pathname;
    hits[p] = (hits[p] ?? 0) + 1;
    const route = routes[p];
    if (!route) { res.writeHead(404).end('not here'); return; }
    route(req, res, { base });
  };
  const server = https.createServer({ key: certs.key, cert: certs.cert }, handler);
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  const port = await listen(server);
  const base = `https://127.0.0.1:${port}`;
  const rogue = https.createServer({ key: certs.rogueKey, cert: certs.rogueCert }, handler);
  rogue.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  const roguePort = await listen(rogue);
  return {
    base, port, caFile: certs.caFile, hits,
    rogueBase: `https://127.0.0.1:${roguePort}`,
    async close() {
      for (const s of sockets) s.destroy();
      await Promise.all([new Promise((r) => server.close(r)), new Promise((r) => rogue.close(r))]);
      await rm(dir, { recursive: true, force: true });
    },
  };
}

/** Answers a JSON body with optional extra headers. */
export const json = (body, headers = {}) => (req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json', ...headers }).end(typeof body === 'string' ? body : JSON.stringify(body));
};
