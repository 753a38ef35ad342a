// Builds the search benchmark's corpus: a copy of system source and
// documentation text (by default /usr/include and /usr/share/doc) that every
// searcher under comparison reads the same way. Only files that all of them
// search are copied, so none does work the others skip:
//  - regular files up to 2,000,000 bytes (the grep tool passes over larger ones),
//  - without NUL bytes (the grep tool takes those for binary and skips them),
//  - no names starting with "." (glob's "*" and "**" leave them out, find does not),
//  - no folders named like the grep tool's ignored folders (node_modules, build...),
//  - no links (neither walk follows them).
// Copies are written readable (0644/0755) whatever the source's modes.
//
//   node make-corpus.mjs DEST MIN_MB SOURCE...
// Writes DEST/tree and DEST/manifest; builds in DEST.tmp and renames, so a
// half-built corpus is never mistaken for a finished one.
import fs from 'node:fs';
import path from 'node:path';

const [dest, minMbArg, ...sources] = process.argv.slice(2);
const minBytes = Number(minMbArg) * 1e6;
if (!dest || !(minBytes > 0) || sources.length === 0) {
  console.error('usage: node make-corpus.mjs DEST MIN_MB SOURCE...');
  process.exit(2);
}

const IGNORED = new Set(['node_modules', '.git', '.venv', 'venv', '__pycache__', 'dist', 'build', '.next',
  '.cache', '.idea', '.gradle', 'target']);
const MAX_FILE = 2_000_000;
// Bounds on the copy, so an unexpected source (a loop of bind mounts, a huge
// share) cannot run away.
const MAX_DEPTH = 20;
const MAX_FILES = 400_000;

const tmp = `${dest}.tmp`;
fs.rmSync(tmp, { recursive: true, force: true });
fs.mkdirSync(path.join(tmp, 'tree'), { recursive: true });

let files = 0, bytes = 0, dirs = 0, skipped = 0, maxDepth = 0;

function copyTree(from, to, depth) {
  if (depth > MAX_DEPTH || files >= MAX_FILES) return;
  let entries;
  try {
    entries = fs.readdirSync(from, { withFileTypes: true });
  } catch {
    return; // unreadable source folder: left out
  }
  entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  fs.mkdirSync(to, { recursive: true, mode: 0o755 });
  dirs++;
  maxDepth = Math.max(maxDepth, depth);
  for (const e of entries) {
    if (e.name.startsWith('.') || IGNORED.has(e.name)) { skipped++; continue; }
    const src = path.join(from, e.name);
    const dst = path.join(to, e.name);
    if (e.isDirectory()) {
      copyTree(src, dst, depth + 1);
    } else if (e.isFile()) {
      let data;
      try {
        const st = fs.statSync(src);
        if (st.size > MAX_FILE || st.size === 0) { skipped++; continue; }
        data = fs.readFileSync(src);
      } catch {
        skipped++;
        continue;
      }
      if (data.indexOf(0) !== -1) { skipped++; continue; }
      fs.writeFileSync(dst, data, { mode: 0o644 });
      files++;
      bytes += data.length;
      if (files >= MAX_FILES) return;
    } else {
      skipped++;
    }
  }
}

// Sources are copied side by side; when they hold too little text, further
// rounds copy them again under new names (bounded) until the size is reached.
for (let round = 1; round <= 8 && bytes < minBytes; round++) {
  for (const src of sources) {
    const name = path.basename(src) + (round > 1 ? `-copy${round}` : '');
    copyTree(src, path.join(tmp, 'tree', name), 1);
  }
}
if (bytes < minBytes) {
  console.error(`make-corpus: only ${(bytes / 1e6).toFixed(1)} MB of text found in ${sources.join(' ')}`);
  process.exit(1);
}
fs.writeFileSync(path.join(tmp, 'manifest'),
  `files ${files}\nbytes ${bytes}\ndirs ${dirs}\nmax_depth ${maxDepth}\nskipped ${skipped}\n` +
  `sources ${sources.join(' ')}\nbuilt ${new Date().toISOString()}\n`);
fs.rmSync(dest, { recursive: true, force: true });
fs.renameSync(tmp, dest);
console.log(`make-corpus: ${files} files, ${(bytes / 1e6).toFixed(1)} MB, ${dirs} folders, depth ${maxDepth}`);
