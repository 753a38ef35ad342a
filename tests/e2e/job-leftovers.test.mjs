// What a background job leaves running is the job's own: through the real
// server, each way of ending a job ends all of it.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { alive, eventually, makeTempDir, startServer, toolText } from './helpers.mjs';
import { call, parse, STATUS, text } from './job-answers.mjs';

/** Processes whose environment holds `entry` (NAME=value), and those of the process group `pgid`. */
function leftovers(entry, pgid) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const pid = Number(name);
    if (!alive(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const group = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
      if (group === pgid || readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(entry)) found.push(pid);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// What a job leaves running in the background is the job's: it runs while
// anything of it is left, and each way of ending it ends all of it.
describe('a job\'s leftovers end with it', { concurrency: true }, () => {
  const starts = [
    ['sleep 300 &', 'sleep 300 & echo $! > pids/left'],
    ['setsid sleep 300 &', 'setsid sleep 300 & echo $! > pids/left'],
    ['sleep 300 >/dev/null &', 'sleep 300 >/dev/null & echo $! > pids/left'],
  ];
  const endings = ['job_stop', 'timeout_ms', 'the server\'s SIGTERM'];
  for (const [name, command] of starts) {
    for (const ending of endings) {
      test(`${name} ended by ${ending}`, { timeout: 60_000 }, async () => {
        // An empty HOME keeps this machine's login profile out of the job.
        const home = await makeTempDir('brisklet-home-');
        const s = await startServer({ vars: { MCP_SHELL: 'bash', HOME: home } });
        let stopped = false;
        try {
          await mkdir(path.join(s.root, 'pids'));
          const args = { command: `echo $$ > pids/shell; echo $BRISKLET_JOB > pids/tag; ${command}; echo started` };
          // Long enough to see it running after its shell ended, on a loaded machine.
          if (ending === 'timeout_ms') args.timeout_ms = 8000;
          const { id } = parse(await text(s, 'job_start', args));
          const read = (f) => readFileSync(path.join(s.root, 'pids', f), 'utf8').trim();
          assert.ok(await eventually(() => { try { return read('left') && read('tag'); } catch { return false; } }));
          const [shell, left, tag] = [Number(read('shell')), Number(read('left')), read('tag')];
          assert.match(tag, /^\d+\.\d+$/);
          // The shell has ended; what it left keeps the job running.
          assert.ok(await eventually(() => !alive(shell)), 'the shell did not end');
          assert.ok(alive(left));
          assert.match(parse(await text(s, 'job_output', { job_id: id, wait_ms: 0 })).status, /running for/);
          if (ending === 'job_stop') {
            const r = await call(s, 'job_stop', { job_id: id });
            assert.notEqual(r.isError, true, toolText(r));
            assert.match(toolText(r), new RegExp(`^\\[job ${id}: killed by SIG(TERM|KILL) after \\d+\\.\\d s\\]$`));
          } else if (ending === 'timeout_ms') {
            let r;
            assert.ok(await eventually(async () => {
              r = parse(await text(s, 'job_output', { job_id: id, wait_ms: 1000 }));
              return !/running for/.test(r.status);
            }));
            assert.equal(r.status, `[job ${id}: timed out after 8.0 s]`);
          } else {
            await s.stop();
            stopped = true;
          }
          const left0 = () => leftovers(`BRISKLET_JOB=${tag}`, shell);
          assert.ok(await eventually(() => left0().length === 0 && !alive(left)), `left running: ${left0()}`);
        } finally {
          if (!stopped) await s.stop();
          await rm(home, { recursive: true, force: true });
        }
      });
    }
  }
});
