// The jobs folder's budget as the disk counts it, through the real server,
// whatever is done to the files a job left.
import assert from 'node:assert/strict';
import { linkSync, lstatSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { eventually, makeTempDir, startServer } from './helpers.mjs';
import { call, parse, STATUS, text } from './job-answers.mjs';

/** Bytes on disk of every file the server made for its jobs, wherever it is now. */
function serverBlocks(places) {
  const seen = new Map();
  const visit = (file) => {
    try {
      const st = lstatSync(file);
      if (st.isFile()) seen.set(`${st.dev}:${st.ino}`, st.blocks * 512);
    } catch {
      // gone meanwhile
    }
  };
  for (const dir of places) {
    let names;
    try { names = readdirSync(dir); } catch { continue; }
    for (const name of names) {
      if (['output', 'stdout', 'stderr', '.brisklet-job'].includes(name) || /^linked-/.test(name)) visit(path.join(dir, name));
    }
  }
  return { bytes: [...seen.values()].reduce((a, b) => a + b, 0), files: seen.size };
}

// The budget holds for the disk, whatever is done to the files a job left:
// sampled while the jobs write and after.
describe('the jobs folder stays within its budget on disk', { concurrency: true }, () => {
  const BUDGET = 1024 * 1024;
  // Rounding to whole blocks (at most 4 KiB a file) and the cut markers.
  const slack = (files) => files * 4096 + 1024;
  const interference = {
    none: () => {},
    'marker removed': (dir) => rmSync(path.join(dir, '.brisklet-job')),
    'output linked elsewhere': (dir, id, outside) => linkSync(path.join(dir, 'output'), path.join(outside, `linked-${id}`)),
    'folder moved away': (dir, id, outside) => renameSync(dir, path.join(outside, `moved-${id}`)),
    'a user file added': (dir) => writeFileSync(path.join(dir, 'notes.txt'), 'mine'),
  };
  for (const [name, interfere] of Object.entries(interference)) {
    test(name, { timeout: 120_000 }, async () => {
      const root = await makeTempDir();
      const outside = await makeTempDir('brisklet-outside-');
      const jobs = path.join(root, 'jobs');
      // HOME: an empty folder keeps this machine's login profile out of the jobs.
      const s = await startServer({ vars: { MCP_ROOT: root, MCP_JOBS_MAX_BYTES: '1M', HOME: outside } });
      const list = (dir) => { try { return readdirSync(dir); } catch { return []; } };
      const places = () => [
        ...list(jobs).filter((n) => /^\d+$/.test(n)).map((n) => path.join(jobs, n)),
        outside,
        ...list(outside).filter((n) => /^moved-/.test(n)).map((n) => path.join(outside, n)),
      ];
      let worst = { bytes: 0, files: 0 };
      let sampling = true;
      const sampler = (async () => {
        while (sampling) {
          const now = serverBlocks(places());
          if (now.bytes - slack(now.files) > worst.bytes - slack(worst.files)) worst = now;
          await new Promise((r) => setTimeout(r, 20));
        }
      })();
      try {
        for (let i = 0; i < 5; i++) {
          const { id } = parse(await text(s, 'job_start', { command: `head -c 3145728 /dev/zero | tr "\\0" ${'abcde'[i]}` }));
          let r;
          assert.ok(await eventually(async () => {
            r = parse(await text(s, 'job_output', { job_id: id, wait_ms: 1000 }));
            return /exited/.test(r.status);
          }, { attempts: 60 }));
          interfere(path.join(jobs, String(id)), id, outside);
        }
        // One more, so that the last one interfered with is forgotten too.
        parse(await text(s, 'job_start', { command: 'head -c 3145728 /dev/zero | tr "\\0" z' }));
        await new Promise((r) => setTimeout(r, 1500));
      } finally {
        sampling = false;
        await sampler;
        await s.stop();
      }
      try {
        const after = serverBlocks(places());
        for (const seen of [worst, after]) {
          assert.ok(seen.bytes <= BUDGET + slack(seen.files),
            `${seen.bytes} bytes on disk in ${seen.files} files, over ${BUDGET} + ${slack(seen.files)}`);
        }
      } finally {
        await rm(root, { recursive: true, force: true });
        await rm(outside, { recursive: true, force: true });
      }
    });
  }
});
