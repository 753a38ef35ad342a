// The server's text rules held against Node's own: UTF-8 decoding with
// replacement against TextDecoder, white-space trimming against
// String.prototype.trim*, UTF-16 lengths against .length and ordering
// against <. The C++ side is reached through the test-only text_probe
// program built beside brisklet.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { BIN, mulberry32 } from './helpers.mjs';

const PROBE = process.env.TEXT_PROBE ?? path.join(path.dirname(BIN), 'text_probe');

const rand = mulberry32(0x7011c);
const below = (n) => Math.floor(rand() * n);
const pick = (list) => list[below(list.length)];

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const utf8Hex = (s) => Buffer.from(s, 'utf8').toString('hex');

/** Sends one request per line; returns the parsed answers, one per request. */
function probe(lines) {
  assert.ok(existsSync(PROBE), `${PROBE} is missing: build the text_probe target`);
  const r = spawnSync(PROBE, { input: lines.join('\n') + '\n', maxBuffer: 1 << 30 });
  assert.equal(r.status, 0, r.stderr?.toString());
  const answers = r.stdout.toString('utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.equal(answers.length, lines.length);
  return answers;
}

function assertNoMismatch(mismatches, what) {
  assert.deepEqual(mismatches.slice(0, 8), [], `${mismatches.length} ${what} differ from Node; first ones shown`);
}

// ---- byte strings for the decoder ------------------------------------------

// Bytes at the edges of the UTF-8 ranges turn up far more often than uniformly.
const EDGE_BYTES = [0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec,
  0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf8, 0xfe, 0xff];

function byteCorpus() {
  const out = [];
  for (let a = 0; a < 256; a++) {
    out.push([a]);
    for (let b = 0; b < 256; b++) out.push([a, b]);
  }
  // Every lead byte with every second byte, then a continuation, an ASCII
  // letter or a new lead as the third.
  for (let a = 0xc0; a < 256; a++) {
    for (let b = 0; b < 256; b++) for (const c of [0x80, 0xbf, 0x41, 0xc3]) out.push([a, b, c]);
  }
  for (let i = 0; i < 30000; i++) {
    const len = 1 + below(16);
    out.push(Array.from({ length: len }, () => (rand() < 0.6 ? pick(EDGE_BYTES) : below(256))));
  }
  // Well-formed characters cut short and run into what follows.
  for (let i = 0; i < 5000; i++) {
    const bytes = [...Buffer.from(String.fromCodePoint(randomScalar()) + String.fromCodePoint(randomScalar()))];
    const cut = below(bytes.length + 1);
    out.push([...bytes.slice(0, cut), ...bytes.slice(cut + 1 + below(2))]);
  }
  // A byte-order mark is text like any other, at the start or later.
  out.push([0xef, 0xbb, 0xbf], [0xef, 0xbb, 0xbf, 0x61], [0x61, 0xef, 0xbb, 0xbf], [0xef, 0xbb, 0xbf, 0xef, 0xbb, 0xbf],
    [0xef, 0xbb, 0xbf, 0xff], [0xef, 0xbb]);
  return out;
}

test('UTF-8 decoding replaces exactly like TextDecoder, whole or byte by byte', () => {
  const corpus = byteCorpus();
  const answers = probe(corpus.map((b) => `decode ${hex(b)}`));
  // ignoreBOM keeps a leading byte-order mark, as the server does; without
  // it TextDecoder would drop one, which is no decoding difference.
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  const mismatches = [];
  corpus.forEach((bytes, i) => {
    const expected = utf8Hex(decoder.decode(Uint8Array.from(bytes)));
    const { decoded, streamed } = answers[i];
    if (decoded !== expected || streamed !== expected) mismatches.push({ input: hex(bytes), expected, decoded, streamed });
  });
  assertNoMismatch(mismatches, 'decodings');
});

// ---- texts for trimming, lengths and order ---------------------------------

const WHITE = [0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
  0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff];
// Characters that look like, sit next to or share bytes with white space, and are not.
const NEAR_WHITE = [0x08, 0x0e, 0x1c, 0x1f, 0x85, 0x9f, 0xa1, 0x167f, 0x1681, 0x180e, 0x1fff, 0x200b, 0x200c, 0x200d,
  0x2027, 0x202a, 0x202e, 0x2030, 0x205e, 0x2060, 0x2fff, 0x3001, 0xfefe, 0xfffd, 0xfffe];
// Supplementary characters, some whose low bits equal a white-space code point.
const ASTRAL = [0x10000, 0x10020, 0x100a0, 0x11680, 0x12000, 0x12028, 0x13000, 0x1feff, 0x1f600, 0x20000, 0xe0020,
  0x10fffd, 0x10ffff];

function randomScalar() {
  for (;;) {
    const c = rand() < 0.5 ? below(0x10000) : 0x10000 + below(0x100000);
    if (c < 0xd800 || c > 0xdfff) return c;
  }
}

function randomText() {
  const len = below(9);
  let s = '';
  for (let i = 0; i < len; i++) {
    const r = rand();
    const c = r < 0.35 ? pick(WHITE) : r < 0.5 ? pick(NEAR_WHITE) : r < 0.65 ? pick(ASTRAL) : r < 0.85 ? 0x61 + below(26) : randomScalar();
    s += String.fromCodePoint(c);
  }
  return s;
}

function textCorpus() {
  const out = ['', ' ', 'a', '\u3000', '😀', ' 😀 ', '\u3000\u3001', '\u3001\u3000'];
  // Every character of the Basic Multilingual Plane, and a sample of the
  // others, on both edges of a text.
  for (let c = 0; c < 0x10000; c++) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    const ch = String.fromCharCode(c);
    out.push(`${ch}x${ch}`);
  }
  for (const c of ASTRAL) out.push(`${String.fromCodePoint(c)}x${String.fromCodePoint(c)}`);
  for (let i = 0; i < 5000; i++) {
    const ch = String.fromCodePoint(0x10000 + below(0x100000));
    out.push(`${ch}x${ch}`);
  }
  for (let i = 0; i < 30000; i++) out.push(randomText());
  return out;
}

test('trimming and UTF-16 lengths agree with String.prototype', () => {
  const corpus = textCorpus();
  const answers = probe(corpus.map((s) => `trim ${utf8Hex(s)}`));
  const mismatches = [];
  corpus.forEach((s, i) => {
    const expected = { trim: utf8Hex(s.trim()), trimStart: utf8Hex(s.trimStart()), trimEnd: utf8Hex(s.trimEnd()), length: s.length };
    if (JSON.stringify(answers[i]) !== JSON.stringify(expected)) mismatches.push({ input: utf8Hex(s), expected, got: answers[i] });
  });
  assertNoMismatch(mismatches, 'trims or lengths');
});

test('ordering agrees with JavaScript string comparison', () => {
  const pairs = [];
  for (let i = 0; i < 20000; i++) {
    const a = randomText();
    // Half the pairs share a prefix, so the difference lies further in (cut
    // between code points: a lone surrogate has no UTF-8 form).
    const chars = [...a];
    const b = rand() < 0.5 ? chars.slice(0, below(chars.length + 1)).join('') + randomText() : randomText();
    pairs.push([a, b], [b, a]);
  }
  for (const a of ASTRAL) for (const b of [...NEAR_WHITE, 0xe000, 0xffff, 0xd7ff]) {
    pairs.push([String.fromCodePoint(a), String.fromCodePoint(b)], [String.fromCodePoint(b), String.fromCodePoint(a)]);
  }
  // A shared "/" in front keeps an empty text from leaving its field blank
  // on the line, and cannot change the order.
  const answers = probe(pairs.map(([a, b]) => `less 2f${utf8Hex(a)} 2f${utf8Hex(b)}`));
  const mismatches = [];
  pairs.forEach(([a, b], i) => {
    if (answers[i].less !== (a < b)) mismatches.push({ a: utf8Hex(a), b: utf8Hex(b), expected: a < b, got: answers[i].less });
  });
  assertNoMismatch(mismatches, 'comparisons');
});
