#!/usr/bin/env node
// 512 slow 16 MiB uploads at once against build/brisklet, without credentials
// (bodies are read before the bearer check), each started again when it
// ends (a refused one after BENCH_RETRY_MS), for a fixed time. Prints the server's peak RSS and how the
// uploads ended. Loopback only.
//
// Env: BENCH_UPLOADS (512), BENCH_UPLOAD_MIB (16, the largest body allowed),
//      BENCH_RATE_KIB (512) KiB/s per upload, BENCH_SECONDS (45),
//      BENCH_RETRY_MS (1000) before a refused upload starts again,
//      BENCH_BODY_BUDGET (unset: the server's default) passed on as
//      MCP_BODY_BUDGET, BRISKLET (path of the binary).
import { connect, envNumber, mib, note, procKiB, sleep, startBrisklet } from './pressure-lib.mjs';

const UPLOADS = envNumber('BENCH_UPLOADS', 512);
const SIZE = envNumber('BENCH_UPLOAD_MIB', 16) * 1024 * 1024;
const RATE = envNumber('BENCH_RATE_KIB', 512) * 1024;
const SECONDS = envNumber('BENCH_SECONDS', 45);
const RETRY_MS = envNumber('BENCH_RETRY_MS', 1000);
const BUDGET = process.env.BENCH_BODY_BUDGET;

const TICK_MS = 250;
const SLICE = Buffer.alloc(Math.max(1, Math.round((RATE * TICK_MS) / 1000)), 0x20);
const outcomes = new Map();
const count = (k) => outcomes.set(k, (outcomes.get(k) ?? 0) + 1);
let sentBytes = 0;

// One upload: a 16 MiB JSON body sent a slice per tick until the server
// answers or closes. Resolves with its status line's code or how it ended.
async function upload(port, token) {
  const sock = await connect(port);
  if (sock.destroyed) return 'refused';
  let reply = '';
  sock.setEncoding('latin1').on('data', (d) => (reply += d));
  const closed = new Promise((r) => (sock.destroyed ? r() : sock.once('close', r)));
  // Signed in: a body without a valid bearer is refused from its header, unread.
  sock.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${token}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${SIZE}\r\n\r\n`);
  let left = SIZE;
  while (left > 0 && !reply && !sock.destroyed && running) {
    const n = Math.min(left, SLICE.length);
    sock.write(n === SLICE.length ? SLICE : SLICE.subarray(0, n));
    left -= n;
    sentBytes += n;
    await sleep(TICK_MS);
  }
  if (left > 0 && !reply && !sock.destroyed) {
    sock.destroy();
    return 'still sending at the end';
  }
  // A whole body ends with an answer; a refused one has it already.
  for (let i = 0; i < 200 && !reply && !sock.destroyed; i++) await sleep(50);
  sock.destroy();
  await closed;
  const m = /^HTTP\/1\.1 (\d{3})/.exec(reply);
  return m ? m[1] : left > 0 ? 'closed mid-body' : 'no answer';
}

let running = true;
const server = await startBrisklet(BUDGET ? { MCP_BODY_BUDGET: BUDGET } : {});
let peak = 0;
const sampler = setInterval(() => { peak = Math.max(peak, procKiB(server.pid, 'VmRSS')); }, 100);
try {
  await sleep(500);
  const idle = procKiB(server.pid, 'VmRSS');
  note(`${UPLOADS} uploads of ${SIZE / 1024 / 1024} MiB at ${RATE / 1024} KiB/s each for ${SECONDS}s`);
  const deadline = Date.now() + SECONDS * 1000;
  const stopper = setTimeout(() => { running = false; }, SECONDS * 1000);
  await Promise.all(Array.from({ length: UPLOADS }, async () => {
    while (running && Date.now() < deadline) {
      const end = await upload(server.port, server.token);
      count(end);
      // A refused client comes back soon, so the pressure stays at UPLOADS.
      if (end !== '200') await sleep(RETRY_MS);
    }
  }));
  clearTimeout(stopper);
  const hwm = procKiB(server.pid, 'VmHWM');
  console.log();
  console.log(`brisklet, ${UPLOADS} slow uploads of ${SIZE / 1024 / 1024} MiB with a valid bearer, ${RATE / 1024} KiB/s each, ` +
    `${SECONDS}s, body budget ${BUDGET ? `${BUDGET} bytes` : 'default (256 MiB)'}, loopback`);
  console.log(`written ${(sentBytes / 1024 / 1024).toFixed(0)} MiB in all; uploads ended: ` +
    [...outcomes].sort().map(([k, v]) => `${k} x${v}`).join(', '));
  console.log(`idle RSS ${mib(idle)} MiB; peak RSS ${mib(Math.max(peak, hwm))} MiB (VmHWM ${mib(hwm)} MiB); ` +
    `unbounded, ${UPLOADS} x ${SIZE / 1024 / 1024} MiB would be ${(UPLOADS * SIZE) / 1024 / 1024 / 1024} GiB`);
} finally {
  clearInterval(sampler);
  await server.stop();
}
