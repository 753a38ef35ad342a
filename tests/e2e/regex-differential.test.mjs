// The regular-expression module against Node's own RegExp: for every pattern
// (with and without the i flag) and every line, both must give the same
// verdict, and both must reject the same invalid patterns. The probe program
// (REGEX_PROBE, or regex_probe beside BRISKLET) runs our side.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const PROBE =
  process.env.REGEX_PROBE ??
  path.join(process.env.BRISKLET ? path.dirname(process.env.BRISKLET) : path.join(REPO, 'build'), 'regex_probe');

const hex = (s) => (s === '' ? '-' : Buffer.from(s, 'utf8').toString('hex'));

/** Sends [{pattern, flags, lines}] to the probe; answers come back in order. */
async function probe(requests) {
  assert.ok(existsSync(PROBE), `regex probe not found at ${PROBE} (set REGEX_PROBE)`);
  const child = spawn(PROBE, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => (out += d));
  const done = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`probe exited with ${code}`))));
  });
  for (const r of requests) {
    const line = `${r.flags || '-'} ${hex(r.pattern)} ${r.lines.map(hex).join(' ')}\n`;
    if (!child.stdin.write(line)) await new Promise((res) => child.stdin.once('drain', res));
  }
  child.stdin.end();
  await done;
  const answers = out.split('\n').filter(Boolean);
  assert.equal(answers.length, requests.length, 'one answer per request');
  return answers.map((a) => {
    const [kind, ...rest] = a.split(' ');
    if (kind === 'ok') return { kind, bits: rest[0] === '-' ? '' : rest[0], passed: rest[1] === '-' ? '' : rest[1] };
    return { kind, message: rest.join(' ') };
  });
}

function reference(pattern, flags, lines) {
  let re;
  try {
    re = new RegExp(pattern, flags);
  } catch (e) {
    return { kind: 'invalid', message: e.message };
  }
  return { kind: 'ok', bits: lines.map((l) => (re.test(l) ? '1' : '0')).join('') };
}

/**
 * Runs every pattern under both flag settings and returns the disagreements.
 * Every matching line must also pass the grep prefilter (hold one of the
 * needles the pattern yields), or grep would never test it.
 */
async function compare(
  patterns,
  lines,
  { flagSets = ['', 'i'], allowUnsupported = () => false, allowExpensive = () => false } = {},
) {
  const requests = [];
  for (const pattern of patterns) for (const flags of flagSets) requests.push({ pattern, flags, lines });
  const answers = await probe(requests);
  const problems = [];
  const unsupported = [];
  const expensive = [];
  let pairs = 0;
  requests.forEach((r, i) => {
    const want = reference(r.pattern, r.flags, r.lines);
    const got = answers[i];
    const where = `/${r.pattern}/${r.flags}`;
    if (got.kind === 'unsupported' && want.kind === 'ok' && allowUnsupported(r.pattern)) {
      unsupported.push(where);
      return;
    }
    if (want.kind !== got.kind) {
      problems.push(`${where}: node ${want.kind} ${want.message ?? want.bits}, probe ${got.kind} ${got.message ?? got.bits}`);
      return;
    }
    if (want.kind === 'invalid') {
      if (want.message !== got.message) problems.push(`${where}: node says "${want.message}", probe "${got.message}"`);
      return;
    }
    pairs += r.lines.length;
    for (let k = 0; k < r.lines.length; k++) {
      if (got.bits[k] === 'x' && allowExpensive(r.pattern)) {
        expensive.push(where);
        continue;
      }
      if (want.bits[k] !== got.bits[k])
        problems.push(`${where} on ${JSON.stringify(r.lines[k])}: node ${want.bits[k]}, probe ${got.bits[k]}`);
      if (got.bits[k] === '1' && got.passed !== '' && got.passed[k] !== '1')
        problems.push(`${where} on ${JSON.stringify(r.lines[k])}: the prefilter drops a matching line`);
    }
  });
  return { problems, pairs, unsupported, expensive };
}

// Lines of mixed scripts, with the letters whose case rules differ.
const LINES = [
  '',
  'a',
  'b',
  'ab',
  'abc',
  'ABC',
  'aaa',
  'aaab',
  'abab',
  'abba',
  'aA',
  'xyz',
  'hello world',
  'Hello World',
  'foo bar baz',
  'foobar',
  'test_case-2',
  '  \t ',
  '123',
  'a1b2c3',
  '1221',
  'x{2}',
  'a{1,2}',
  '{}',
  ']',
  '[abc]',
  '$^.*+?',
  'back\\slash \\c',
  '\u0001\u0008\u000b\u001f',
  '\u0000',
  'café',
  'CAFÉ',
  'Straße',
  'STRASSE',
  'ΣΊΣΥΦΟΣ σίσυφος',
  'ς',
  'İstanbul',
  'ıi',
  'Kelvin \u212a k K',
  'long ſ s S',
  'µ μ Μ',
  'ÿ Ÿ',
  'ǅ ǆ Ǆ',
  'ﬀ FF',
  '日本語テキスト',
  '中文字符',
  '😀 smile',
  'a😀b',
  '😀😀',
  '👍🏽',
  '\u00a0nbsp\u3000wide',
  '\ufeffbom',
  'sep\u2028line\u2029',
  'cr\rinside',
  'e\u0301 combining',
  'word-word',
  'the cat sat on the mat',
  'catalog dogma bird',
  'aaaaaaaaaaab',
  'abcabc xyzxyz',
  '2024-01-15 12:30:00',
  'key=value; other=thing',
  // Long enough for the 16-unit steps of the UTF-16 conversion, with
  // non-ASCII text in the middle.
  'The quick brown fox jumps over the lazy dog, then naïve café Ωmega 😀 and back to ASCII words here',
  'x'.repeat(40) + 'é' + 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789',
  // For the grep prefilter: needles past the first blocks of 16 and 32
  // bytes, in other cases, and letters whose case variants differ in bytes
  // or in UTF-8 length.
  'Ⱥⱥ ȺȺ ⱥⱥ',
  'x'.repeat(37) + 'SigAltStack' + 'y'.repeat(40),
  'pad '.repeat(12) + 'EPOLLEXCLUSIVE and so_reuseport ΣΊΣΥΦΟΣ σίσυφος K',
  '2024-01-15T12:30 ' + 'z'.repeat(50) + ' 12:30 ÉTÉ été',
  'ǅungla ǆ ' + 'x'.repeat(40) + ' İSTANBUL ıi µΜ ſtraSSe',
  'q'.repeat(60) + 'ÿ Ÿ Ⱥ kelvin \u212aELVIN',
];

const r = String.raw;

// Patterns by theme. Each runs with and without the i flag.
const CORPUS = {
  literals: [
    'abc', 'a.c', 'hello', 'world', 'Hello', 'o w', 'cat', 'the', 'xyz', '123', '-', '=', ';', ' ', '  ',
    'é', 'É', 'café', 'CAFÉ', 'ß', 'SS', 'ss', 'σ', 'Σ', 'ς', 'ΣΊΣΥΦΟΣ', 'İ', 'ı', 'i', 'I', 'k', 'K', '\u212a', 'ſ',
    's', 'µ', 'μ', 'Μ', 'ÿ', 'Ÿ', 'ǅ', 'ǆ', 'Ǆ', 'ﬀ', 'ff', '日本', '文', '😀', '😀+', 'a😀', '🏽', 'ab|cd',
  ],
  escapes: [
    r`\.`, r`\x41`, r`\x61`, r`\x4`, r`\x`, r`\xg1`, r`\u0041`, r`\u00e9`, r`\u00C9`, r`\u004`, r`\u`, r`\u{41}`, r`\u{2}`,
    r`\t`, r`\v`, r`\f`, r`\n`, r`\r`, r`\0`, r`\00`, r`\01`, r`\001`, r`\08`, r`\1`, r`\7`, r`\12`, r`\123`, r`\177`, r`\400`,
    r`\8`, r`\9`, r`\cA`, r`\ca`, r`\cz`, r`\c`, r`\c1`, r`\c_`, r`\c*`, r`\c-`, r`\a`, r`\e`, r`\z`, r`\-`, r`\/`, r`\ `,
    r`\é`, r`\ud83d`, r`\ude00`, r`\ud83d\ude00`, r`\ud83d\ude00+`, r`\uD83D.`, r`.\uDE00`, r`^\ud83d`, r`\ud83c\udffd`,
    r`\p{L}`, r`\P`, r`\q`, r`\]`, r`\}`, r`\{`, r`\$`, r`\^`, r`\|`, r`\(\)`, r`\\`, r`\\c`, r`\u00a0`, r`\ufeff`, r`\u2028`,
  ],
  classes: [
    '[abc]', '[^abc]', '[a-z]', '[^a-z]', '[A-Z]+', '[a-zA-Z]{3}', '[]', '[^]', '[]a', 'a[]', '[^]+', '[^]{3}', r`[\d]`,
    r`[\D]`, r`[\w-]`, r`[\w-z]`, r`[a-\d]`, r`[\s-\d]`, '[-a]', '[a-]', r`[a\-z]`, r`[\b]`, r`[\B]`, r`[\c1]`, r`[\c_]`,
    r`[\c]`, r`[\cA]`, r`[\c*]`, r`[\0]`, r`[\01]`, r`[\18]`, r`[\8]`, r`[\x41-\x43]`, r`[\u00e0-\u00ff]`, '[α-ω]',
    '[Α-Ω]', '[一-龥]', r`[\ud800-\udbff]`, r`[\udc00-\udfff]`, r`[^\x00-\x7f]`, '[.]', '[$^]', r`[\]]`, '[]]', '[[]',
    '[a-b-c]', '[--/]', r`[\^]`, '[^^]', '[k]', '[K]', r`[\u212a]`, '[ſ]', '[s-t]', '[S-T]', '[À-Þ]', '[à-þ]', '[ß]',
    '[^ß]', '[σ]', '[^σ]', '[ς]', '[İ]', '[ı]', '[ǅ]', '[µ]', '[^µ]', '[ÿ]', r`[^\s\S]`, r`[\s\S]`, r`[\S\s]+`, r`[\W\w]`,
    r`[^\W]`, r`[\W]`, r`[^\w]`, '[😀]', '[😀]{2}', r`[\d-]`, '[a-a]', '[\u0000-\uffff]', r`[\b-\n]`, '[{}]',
  ],
  classEscapes: [
    r`\d+`, r`\D`, r`\D+`, r`\s`, r`\S`, r`\w+`, r`\W`, r`^\s*$`, r`\s\S`, r`^\S+$`, r`\d{4}-\d{2}-\d{2}`, r`\w\W\w`,
    r`\s\u00a0`, r`^\W+$`, r`\d\D\d`,
  ],
  anchors: [
    '^', '$', '^abc', 'abc$', '^$', '^a|b$', 'a^', '$a', '^^a', 'a$$', r`\bfoo\b`, r`\Bo\B`, r`\b`, r`\B`, r`^\b`, r`é\b`,
    r`\bé`, r`\b\w`, r`x\b`, r`\b[a-z]+\b`, r`\bcat\b`, r`^\B$`, r`^\b$`, r`\bς`, r`\b😀`, r`$\b`, '^.*$', '^.+$', '^.{3}$',
    '^..$', '^.$', '.', '^[^]*$', r`(?:^|\s)mat$`,
  ],
  prefilter: [
    'sigaltstack', 'SIGALTSTACK', 'EPOLLEXCLUSIVE|MAP_HUGETLB|SO_REUSEPORT', 'so_reuseport|nothing', 'cat|dog|ΣΊΣ',
    'foo(?:bar|baz)', '(?:ab|cd)e', 'caf[eé]', 'été', 'ÉTÉ', 'straße', 'ΣΊΣΥΦΟΣ', 'σίσυφος', 'σσ', 'ſtra', 'ſ', 'k\u212a',
    'kelvin', '\u212aelvin', 'µμ', 'µΜ', 'ÿ', 'Ÿ', 'Ⱥ', 'ⱥ', 'Ⱥⱥ', 'aȺ|ⱥb', 'ǆ', 'ǅungla', 'İstanbul', 'İSTANBUL', 'ıi',
    r`\d{4}-\d{2}-\d{2}T\d{2}`, '[0-9]{2}:[0-9]{2}', '[A-Z_]{3}', 'x[a-c]y|é[εΕ]', '(?:café|naïve)+', '😀|smile',
    'a😀b', '[k-m]elvin', '[ÀÉ]T[ÉE]', '(?:é|e)t[eé]', 'so_(?:reuse)+port', 'a{3}x|zz',
  ],
  alternation: [
    'a|b', '|a', 'a|', '|', 'cat|dog|bird', '(a|ab)(c|bcd)(d*)', '^(?:a|b)+$', 'x|y|z|', 'foo|foobar', '(?:ab|cd)+',
    'é|É', 'ß|ss', 'Σ|σ', '(?:ς|σ)+', 'abc|^x', 'a(?:b|c)d', '^(?:cat|the) ',
  ],
  quantifiers: [
    'a*', 'a+', 'a?', 'a{2}', 'a{2,}', 'a{2,3}', 'a{0}', 'a{0,0}', 'a{,3}', 'a{', 'a{1', 'a{1,', 'a{1,2', '{', '}', '{}',
    'a{}', 'x{a}', 'x{2}', r`x\{2}`, 'a{2}?', 'a*?', 'a+?b', 'a??b', '(?:ab){2}', '(?:ab)*c', '^a{3}$', '^a{3,}b$',
    'a{1,99999999999}', 'a{0,2147483646}', 'a{2147483647,}?', '^a{0,2}$', 'b{0,1}?', 'a{1}?', '^(?:a|b){2,3}$', '^a*?$', 'a.*?c', '^.*a.*$',
    '(?:)*', '(?:)+x', '(?:a*)*b', '(?:a?)+?$', '(?:a|)*b', '^(?:a*?)+$', 'a{2}{', 'a{2}}', 'a{2,3}?b', '😀{2}', '\u00e9{2}',
    'ab{0,1}c', '(?:a{2}){2}', 'a{00}', 'a{01,02}',
  ],
  groups: [
    '(a)', '(?:a)', '()', '(?:)', '(a)(b)(c)', '((a))', '(?<name>a)', '(?<n>a)(?<m>b)', '(?<$_>x)', '(?<é>a)', '(?<𝒜>.)',
    r`(?<\u0061>x)`, r`(?<\u{61}>x)`, r`(?<a\u0062>x)`, '(?<a\u200c>x)', '((((((((((a))))))))))', '(a(b(c)))',
  ],
  backreferences: [
    r`(a)\1`, r`(a)\2`, r`(\w)\1`, r`(.)\1`, r`\1(a)`, r`(a\1)`, r`(a)|\1b`, r`(?:(a)|b)\1`, r`(?:(a)|b)+\1`, r`(a)?\1b`,
    r`^(a)?\1$`, r`(?:(a)|(b))+\1\2`, r`(\d)(\d)\2\1`, r`(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\10`, r`(a)\10`, r`(a)\11`,
    r`^(\w+)\s\1$`, r`(a*)+\1`, r`(a|b)*\1`, r`(?=(a))\1`, r`(?!(a))\1`, r`(?<=(\w))\1`, r`(\w)(?<=\1)`, r`(?<n>.)\k<n>`,
    r`(?<a>.)(?<b>.)\k<b>\k<a>`, r`\k<a>(?<a>x)`, r`(?<a>x)\k<a>`, '\\k', r`\k<a>`, r`\k<a`, r`(?<a>a)|\k<a>`, r`(é)\1`,
    r`(σ)\1`, r`(ς)\1`, r`(k)\1`, r`(ſ)\1`, r`(.)(.)\2\1`, r`^(?:(a)|b)*$`, r`^(?:(a)|b)*\1$`, r`^(?:(a)|b)+?\1$`,
    r`(?:(a)|b){2}\1`, r`^(?:(a)?b)+\1$`, r`(?:b(a)?)+\1`, r`((a)|b)+\2`, r`(?:(?:(a)|b)c)+\1`, r`^(a)(?:\1|b)+$`,
    r`(?:\1(a))+`, r`^(?:(a)|\1b)+$`, r`(?=(\w+))\1x`, r`(\w+)(?=\1)`, r`(?:(?=(\w))\1)+`, r`(?<=(a))(b)\1\2`,
    r`(a)(?<=\1)`, r`(.)\1\1`, r`^(.).*\1$`, r`(?:(a)){0}\1`, r`(a){0}\1b`,
  ],
  lookaround: [
    'a(?=b)', 'a(?!b)', '(?<=a)b', '(?<!a)b', r`(?<=^|\s)foo`, r`(?<=\d{3})x`, '(?<=ab|c)d', '(?<=a(?:b|cd))e',
    '(?<=a+)b', r`(?<=\s*)x`, '(?<=a*b)c', r`(?<=\w{2,3})d`, '(?<=(?<!a)b)c', '(?<=a(?=b))', '(?=a)*', '(?=a)+b',
    '(?=a){2}', '(?!a)?b', '(?=a){0}', '(?=(a))?', '(?<=[aeiou])t', '(?<![aeiou])t', '(?<=é)', '(?<=😀)b',
    r`(?<=\ud83d)\ude00`, '(?<=^)a', '(?<=$)', '(?<=a$)', '(?<=a)$', r`(?<=\b)c`, '(?<!^)b', '(?<=(?:a|b){2})b',
    '(?<=a?b)c', r`(?<=[a-z]+ )mat`, '(?=.*a)(?=.*b)', '^(?!.*z).*$', '(?!)', '(?=)', '(?<=)', '(?<!)',
    '(?<=a|bc|def)', r`(?<!\w)\w`, r`(?<=\w)(?=\W)`, r`(?<=(?=a)\w)b`,
  ],
  invalid: [
    '(', ')', 'a)', '(?:a', 'a**', '*', '+a', '?', '{1}', '{1,}', '{2,1}', 'a{2,1}', 'x{2}{3}', 'a{1}??', 'a|*', '(*)',
    '[b-a]', '[', '[a', '[^', '\\', 'a\\', '[\\', '(?<a>x)(?<a>y)', '(?<a>x)|(?<a>y)', r`(?<a>x)\k`, r`(?<a>x)\k<b>`,
    r`(?<a>x)[\k]`, r`(?<a>x)\k<a`, '(?', '(?i:a)', '(?-i:a)', '(?a)', '(?<=a)*', '(?<!a){2}', '(?<=a)?', '^*', '$+',
    r`\b*`, r`\B{2}`, '(?<1a>x)', '(?<a', '(?<>x)', '(?<a-b>x)', '(?<a b>x)', r`(?<\u0030>x)`, r`[\c-a]`, '[z-a]',
    r`[\x7f-\x00]`, '(?<=a){2,1}', '(?=a){2,1}', '^{1}', 'a{2,1}?', '())', '(?:))', r`(?<a>.)\k<ab>`, '[😀-😂]',
  ],
  annexB: [
    ']', '}', '{', 'a]', 'a}', 'a{,}', '{a', '{1', '{1,', '{,1}', 'x{1}', r`\u{1F600}`, r`[\d-a]`, r`[a-\s]`, r`[\w-\d]`,
    r`\k`, r`\k<x>`, r`[\k]`, r`[\k<x>]`, r`\cJ`, r`\c0`, r`[\c0]`, r`[\c-]`, r`\c\d`, r`\_`, r`\0a`, r`\0\0`, r`\08\09`,
    r`[\08]`, r`[\400]`, r`\1`, r`(a)\01`, r`(a)\8`, r`\567`, r`\377`, r`\3777`,
  ],
  mixed: [
    r`^\w+@\w+\.\w+$`, r`\d+(?:\.\d+)?`, r`^[A-Z][a-z]+ [A-Z][a-z]+$`, r`(\w+)\s+\1`, r`^(?:\S+\s+){2}\S+$`,
    r`[^\x00-\x7f]+`, r`(?:[a-z]+-)+[a-z]+`, r`key=([^;]*)`, r`\b(?:the|on)\b`, r`^(?=.*\d)(?=.*[a-z]).+$`,
    r`(?<!\d)\d{2}(?!\d)`, r`^.{0,5}$`, r`x{40}é[a-z]{26}[A-Z]+\d+$`, r`fox.*café`, r`NAÏVE CAFÉ`, r`[^\x00-\x7f]{2}`, r`[日文]`, r`[^\p{L}]`, r`(?:😀|👍)`, r`\b\w*ς\b`, r`ΣΊΣΥΦΟΣ|σίσυφος`, r`straße`,
    r`(?<=Stra)ße`, r`[a-zß]+e`, r`\w+ß`, r`Kelvin [k]`, r`[^k]elvin`,
  ],
};

// Valid JavaScript that PCRE2 cannot express: refused as unsupported, with
// a message naming the limitation, never run with another meaning.
const LIMITATIONS = [
  [r`(?<=x\d+)y`, /unbounded repetition/],
  [r`(?<=^a*)b`, /unbounded repetition/],
  [r`(?<=\1(a))b`, /right to left/],
  [r`(?:(a)|b)(?<=\1)`, /may not take part/],
  [r`(?<=(a|b))\1`, /contains a choice/],
  ['(?<=(?:a|b){12})c', /combinations/],
  [r`(?:(a)|b)+(?<=\1)`, /may not take part/],
  [r`(a){70000}\1`, /65535/],
  [r`(?:a?){2000000}`, /can match empty/],
];

describe('regex differential against RegExp', () => {
  test('JavaScript patterns beyond PCRE2 are refused, naming the limitation', async () => {
    const answers = await probe(LIMITATIONS.map(([pattern]) => ({ pattern, flags: '', lines: [] })));
    LIMITATIONS.forEach(([pattern, why], i) => {
      assert.doesNotThrow(() => new RegExp(pattern), pattern);
      assert.equal(answers[i].kind, 'unsupported', pattern);
      assert.match(answers[i].message, why, pattern);
      assert.match(answers[i].message, /^Unsupported regular expression: /);
    });
  });

  test('the corpus gives the same verdict as RegExp on every line, with and without i', async (t) => {
    const patterns = Object.values(CORPUS).flat();
    assert.ok(new Set(patterns).size >= 300, 'corpus has at least 300 distinct patterns');
    // Lines of 1024 units and more take the long-line variant.
    const long = LINES.filter((l, i) => i % 3 === 0).flatMap((l) => [' '.repeat(1100) + l, l + '-'.repeat(1100)]);
    const { problems, pairs } = await compare(patterns, [...LINES, ...long]);
    t.diagnostic(`${patterns.length} patterns, ${pairs} pattern/line pairs`);
    assert.deepEqual(problems.slice(0, 30), []);
    assert.ok(pairs > 0);
  });

  test('patterns whose matches cross a PCRE2 repeat limit still agree', async () => {
    const long = 'a'.repeat(70000);
    const lines = [long, long.slice(1), long + 'b', 'b' + long, 'a'.repeat(65536)];
    const patterns = ['^a{70000}$', '^a{65536,}$', '^a{0,69999}$', '^(?:a){66000,69999}b?$', 'a{65535}', '^a{1,70000}$'];
    const { problems } = await compare(patterns, lines, { flagSets: [''] });
    assert.deepEqual(problems, []);
  });

  // Random expressions over the same lines, from a fixed starting state so that a
  // failure reproduces (REGEX_START and REGEX_COUNT explore further). Only a
  // pattern with a look-behind or a group repeated at least once may be
  // refused as unsupported, and only a repeat of a repeat may run out of
  // steps (V8 has no step limit).
  test('reproducible random patterns agree with RegExp', async (t) => {
    const rand = mulberry32(Number(process.env.REGEX_START ?? 0x5eed));
    const count = Number(process.env.REGEX_COUNT ?? 1500);
    const pick = (list) => list[Math.floor(rand() * list.length)];
    // No Kelvin sign here: V8 matches /(\u212a|\u212a)+/i against "*" in
    // one-byte strings, against its own canonicalization; the curated corpus
    // covers the sign.
    const atoms = [
      'a', 'b', 'A', 'é', 'É', 'σ', 'ς', 'Σ', 'ß', 'k', 'K', 'ſ', 's', '1', ' ', '😀', r`\ud83d`, '.', r`\d`, r`\w`,
      r`\s`, r`\W`, '[ab]', '[^a]', '[a-cA-C]', '[^é]', '[σς]', r`\b`, r`\B`, '^', '$', r`\x41`, r`\u00e9`, '{', ']',
    ];
    let named = 0;
    function gen(depth) {
      const roll = rand();
      if (depth > 3 || roll < 0.35) return pick(atoms);
      if (roll < 0.5) return gen(depth + 1) + gen(depth + 1);
      if (roll < 0.6) return gen(depth + 1) + '|' + gen(depth + 1);
      if (roll < 0.72) return `(${gen(depth + 1)})` + pick(['', '*', '+', '?', '{1,2}', '{2}', '*?', '+?']);
      if (roll < 0.8) return `(?:${gen(depth + 1)})` + pick(['*', '+', '?', '{0,2}', '{2,}', '??']);
      if (roll < 0.85) return `(?<g${named++}>${gen(depth + 1)})`;
      if (roll < 0.9) return pick(['(?=', '(?!', '(?<=', '(?<!']) + gen(depth + 1) + ')';
      if (roll < 0.97) return gen(depth + 1) + pick([r`\1`, r`\2`, r`\3`]);
      return gen(depth + 1) + pick(['*', '+', '?', '{2}']);
    }
    const patterns = new Set();
    while (patterns.size < count) {
      named = 0;
      patterns.add(gen(0));
    }
    // Short lines keep V8's own backtracking (which has no step limit) fast.
    const lines = LINES.filter((l) => l.length <= 12);
    for (let i = 0; i < 30; i++) {
      let s = '';
      const n = Math.floor(rand() * 10);
      for (let k = 0; k < n; k++) s += pick(['a', 'b', 'A', 'é', 'É', 'σ', 'ς', 'Σ', 'ß', 'k', 'K', '\u212a', 'ſ', 's', '1', ' ', '😀', 'x']);
      lines.push(s);
    }
    const { problems, unsupported, expensive, pairs } = await compare([...patterns], lines, {
      allowUnsupported: (p) => p.includes('(?<=') || p.includes('(?<!') || capturingRepeat(p),
      allowExpensive: nestedRepeat,
    });
    t.diagnostic(`${pairs} pairs; unsupported: ${unsupported.length}; out of steps: ${expensive.length}`);
    assert.deepEqual(problems.slice(0, 30), []);
    assert.ok(unsupported.length < patterns.size / 10, 'most random patterns run');
  });

  // Captures are where the engines differ most (JavaScript clears a loop's
  // captures at each iteration, reads unset ones as empty, and matches
  // look-behinds right to left), so these patterns are built from groups,
  // repeats and back-references and checked on every short line of a small
  // alphabet: a and b, then with case pairs on both the ASCII and the UTF-16
  // path under i.
  const backrefRuns = [
    { name: 'every a/b line up to six letters', atoms: ['a', 'b', '.', '[ab]', 'a', 'b'], letters: 'ab', length: 6, flagSets: [''] },
    {
      name: 'every a/b/A/é/É line up to four letters, with and without i',
      atoms: ['a', 'b', '.', '[ab]', 'A', 'é', 'É', '[é]'],
      letters: 'abAéÉ',
      length: 4,
      flagSets: ['', 'i'],
    },
  ];
  for (const run of backrefRuns) {
    test(`reproducible random back-reference patterns agree with RegExp on ${run.name}`, async (t) => {
      const rand = mulberry32(Number(process.env.REGEX_START ?? 0xbac4));
      const count = Number(process.env.REGEX_COUNT ?? 1200);
      const pick = (list) => list[Math.floor(rand() * list.length)];
      const quant = ['', '', '*', '+', '?', '{0,2}', '{2}', '*?', '+?', '??', '{1,3}'];
      let named = 0;
      function gen(depth) {
        const roll = rand();
        if (depth > 3 || roll < 0.25) return pick(run.atoms);
        if (roll < 0.42) return gen(depth + 1) + gen(depth + 1);
        if (roll < 0.52) return gen(depth + 1) + '|' + gen(depth + 1);
        if (roll < 0.68) return `(${gen(depth + 1)})` + pick(quant);
        if (roll < 0.78) return `(?:${gen(depth + 1)})` + pick(quant.slice(2));
        if (roll < 0.84) return `(?<n${named++}>${gen(depth + 1)})` + pick(quant);
        if (roll < 0.92) return '\\' + (1 + Math.floor(rand() * 4));
        if (roll < 0.95) return `\\k<n${Math.floor(rand() * 3)}>`;
        return pick(['(?=', '(?!', '(?<=', '(?<!']) + gen(depth + 1) + ')';
      }
      const patterns = new Set();
      while (patterns.size < count) {
        named = 0;
        const body = gen(0);
        patterns.add(rand() < 0.5 ? `^(?:${body})$` : body);
      }
      const lines = [''];
      const k = run.letters.length;
      for (let len = 1; len <= run.length; len++)
        for (let n = 0; n < k ** len; n++)
          lines.push([...Array(len)].map((_, i) => run.letters[Math.floor(n / k ** i) % k]).join(''));
      const { problems, unsupported, expensive, pairs } = await compare([...patterns], lines, {
        flagSets: run.flagSets,
        allowUnsupported: (p) => p.includes('(?<=') || p.includes('(?<!') || capturingRepeat(p),
        allowExpensive: nestedRepeat,
      });
      t.diagnostic(`${pairs} pairs; unsupported: ${unsupported.length}; out of steps: ${expensive.length}`);
      assert.deepEqual(problems.slice(0, 30), []);
      assert.ok(unsupported.length < patterns.size / 10, 'most random patterns run');
    });
  }
});

// A quantifier right after an inner one, as in (a*)* or (?:x{0,2})+.
const nestedRepeat = (p) => /[*+}?]\??\)+(?:[*+]|\{\d+,)/.test(p);
// A group repeated at least once (see the limitations on captures).
const capturingRepeat = (p) => /\)(?:\{[1-9]\d*(?:,\d*)?\}|\+)/.test(p);

function mulberry32(state) {
  return () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
