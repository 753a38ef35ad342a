#include "search/regex.h"

// Width 0: both the 8-bit and the 16-bit library, by their suffixed names.
#define PCRE2_CODE_UNIT_WIDTH 0
#include <pcre2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "search/regex_literals.h"
#include "search/regex_read.h"
#include "search/regex_syntax.h"
#include "search/regex_write.h"

namespace brisk::regex {
namespace {

// Bounds on the work for one line. PCRE2 counts backtracking steps afresh
// at each start position, so the count alone lets a long line cost its
// length times the limit. Short lines share a step budget between their
// start positions; long lines run a variant that checks a clock at each
// start instead (its callout costs too much on every line). The stacks
// bound recursion.
constexpr std::uint32_t kMatchLimit = 5'000'000;  // per start position
constexpr std::uint64_t kLineSteps = 50'000'000;  // per short line
constexpr std::size_t kLongLine = 1024;           // units
constexpr std::chrono::milliseconds kLongLineTime{500};
constexpr std::uint32_t kDepthLimit = 250'000;
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

std::u16string toUnits(std::string_view utf8Text) {
  std::u16string out;
  text::Utf8Decoder d;
  auto emit = [&](char32_t c) {
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  };
  d.feed(utf8Text, emit);
  d.finish(emit);
  return out;
}

std::string pcreMessage16(int code) {
  PCRE2_UCHAR16 buf[256];
  int n = pcre2_get_error_message_16(code, buf, 256);
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(buf[i] < 128 ? buf[i] : '?');
  return s;
}

constexpr std::uint32_t kCompileOptions = PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;

bool jitAvailable() {
  static const bool ok = [] {
    std::uint32_t jit = 0;
    pcre2_config_16(PCRE2_CONFIG_JIT, &jit);
    return jit != 0;
  }();
  return ok;
}

// Index of the first byte at or above 0x80, or the size.
std::size_t asciiPrefix(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && !(static_cast<unsigned char>(p[i]) & 0x80)) ++i;
  return i;
}

// When a long line's match must give up.
struct Deadline {
  std::chrono::steady_clock::time_point until;
  std::uint32_t starts = 0;
};

// Callouts. A numbered one opens the long-line variant and runs at every
// start position: it reads the clock now and then. A text one is the
// empty-iteration check (see the writer's repetitions): "H" or "H,S", the
// iteration started where group H did; it may be empty only if the loop
// itself started there too (group S).
template <typename Block>
int callout(Block* b, void* data) {
  if (b->callout_string == nullptr) {
    auto* deadline = static_cast<Deadline*>(data);
    if (++deadline->starts % 64 == 0 && std::chrono::steady_clock::now() > deadline->until)
      return PCRE2_ERROR_CALLOUT;  // abandons the match
    return 0;
  }
  std::size_t h = 0, s = 0, i = 0;
  const auto* text = b->callout_string;
  const std::size_t len = b->callout_string_length;
  for (; i < len && text[i] != ','; ++i) h = h * 10 + static_cast<std::size_t>(text[i] - '0');
  for (++i; i < len; ++i) s = s * 10 + static_cast<std::size_t>(text[i] - '0');
  if (b->offset_vector[2 * h] != b->current_position) return 0;
  if (s && b->offset_vector[2 * s] == b->current_position) return 0;
  return 1;  // fail here, so the iteration backtracks
}

}  // namespace

// ---- Compiled expression and scratch space -------------------------------------

struct Regex::Impl {
  // Plain and long-line variants; the 8-bit ones may be missing.
  pcre2_code_16* code16[2] = {nullptr, nullptr};
  pcre2_code_8* code8[2] = {nullptr, nullptr};
  bool jit16[2] = {false, false}, jit8[2] = {false, false};
  bool icase = false;
  std::uint64_t lineLimit = UINT64_MAX;
  std::vector<Needle> prefilter;
  std::string literal;
  std::string translation;

  ~Impl() {
    for (int v = 0; v < 2; ++v) {
      pcre2_code_free_16(code16[v]);
      pcre2_code_free_8(code8[v]);
    }
  }
};

struct Scratch::State {
  pcre2_match_data_16* md16 = nullptr;
  pcre2_match_context_16* mc16 = nullptr;
  pcre2_jit_stack_16* js16 = nullptr;
  pcre2_match_data_8* md8 = nullptr;
  pcre2_match_context_8* mc8 = nullptr;
  pcre2_jit_stack_8* js8 = nullptr;
  std::vector<std::uint16_t> units;
  Deadline deadline;

  ~State() {
    pcre2_match_data_free_16(md16);
    pcre2_match_context_free_16(mc16);
    pcre2_jit_stack_free_16(js16);
    pcre2_match_data_free_8(md8);
    pcre2_match_context_free_8(mc8);
    pcre2_jit_stack_free_8(js8);
  }

  void ready16() {
    if (md16) return;
    md16 = pcre2_match_data_create_16(1, nullptr);
    mc16 = pcre2_match_context_create_16(nullptr);
    js16 = pcre2_jit_stack_create_16(kJitStackStart, kJitStackMax, nullptr);
    if (!md16 || !mc16 || !js16) throw std::bad_alloc();
    pcre2_set_match_limit_16(mc16, kMatchLimit);
    pcre2_set_depth_limit_16(mc16, kDepthLimit);
    pcre2_set_heap_limit_16(mc16, kHeapLimitKib);
    pcre2_jit_stack_assign_16(mc16, nullptr, js16);
    pcre2_set_callout_16(mc16, &callout<pcre2_callout_block_16>, &deadline);
  }
  void ready8() {
    if (md8) return;
    md8 = pcre2_match_data_create_8(1, nullptr);
    mc8 = pcre2_match_context_create_8(nullptr);
    js8 = pcre2_jit_stack_create_8(kJitStackStart, kJitStackMax, nullptr);
    if (!md8 || !mc8 || !js8) throw std::bad_alloc();
    pcre2_set_match_limit_8(mc8, kMatchLimit);
    pcre2_set_depth_limit_8(mc8, kDepthLimit);
    pcre2_set_heap_limit_8(mc8, kHeapLimitKib);
    pcre2_jit_stack_assign_8(mc8, nullptr, js8);
    pcre2_set_callout_8(mc8, &callout<pcre2_callout_block_8>, &deadline);
  }
};

Scratch::Scratch() : state_(std::make_unique<State>()) {}
Scratch::~Scratch() = default;
Scratch::Scratch(Scratch&&) noexcept = default;
Scratch& Scratch::operator=(Scratch&&) noexcept = default;

Regex Regex::compile(std::string_view patternUtf8, bool ignoreCase) {
  std::string prefix = "Invalid regular expression: /" + std::string(patternUtf8) + "/" + (ignoreCase ? "i" : "") + ": ";
  std::string limitPrefix =
      "Unsupported regular expression: /" + std::string(patternUtf8) + "/" + (ignoreCase ? "i" : "") + ": ";
  std::u16string units = toUnits(patternUtf8);
  Tree tree = readPattern(units, ignoreCase, prefix, limitPrefix);
  analyze(tree, limitPrefix);

  auto impl = std::make_shared<Impl>();
  impl->icase = ignoreCase;
  Translation wide = writePcre(tree, ignoreCase, false, limitPrefix);
  impl->translation = std::move(wide.pattern);
  impl->lineLimit = wide.lineLimit;
  impl->prefilter = requiredNeedles(tree, ignoreCase);
  if (impl->prefilter.size() == 1) {
    for (const std::string& place : impl->prefilter[0]) {
      if (place.size() != 1) {
        impl->literal.clear();
        break;
      }
      impl->literal += place;
    }
  }

  // The translation wraps each group in a few more parentheses.
  std::unique_ptr<pcre2_compile_context_16, void (*)(pcre2_compile_context_16*)> context16(
      pcre2_compile_context_create_16(nullptr), pcre2_compile_context_free_16);
  std::unique_ptr<pcre2_compile_context_8, void (*)(pcre2_compile_context_8*)> context8(
      pcre2_compile_context_create_8(nullptr), pcre2_compile_context_free_8);
  if (!context16 || !context8) throw std::bad_alloc();
  pcre2_set_parens_nest_limit_16(context16.get(), 6 * kMaxNesting);
  pcre2_set_parens_nest_limit_8(context8.get(), 6 * kMaxNesting);

  // The same expression over ASCII lines, in 8-bit units. Should it not
  // compile, every line goes the 16-bit way.
  const std::string narrow = writePcre(tree, ignoreCase, true, limitPrefix).pattern;
  for (int v = 0; v < 2; ++v) {
    // Variant 1 is for long lines: a callout before each start position.
    const std::string open = v ? "(?C1)(?:" : "", close = v ? ")" : "";
    const std::string text16 = open + impl->translation + close, text8 = open + narrow + close;
    std::u16string wide(text16.begin(), text16.end());
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl->code16[v] = pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(wide.data()), wide.size(), kCompileOptions, &err,
                                       &offset, context16.get());
    if (!impl->code16[v]) {
      std::string why = pcreMessage16(err);
      if (err == PCRE2_ERROR_PATTERN_TOO_LARGE)
        throw RegexUnsupported(limitPrefix + "the expression is too large once translated (" + why + ")");
      if (why.find("lookbehind") != std::string::npos && tree.hasLookbehindRef)
        throw RegexUnsupported(limitPrefix +
                               "a back-reference inside a look-behind must refer to a group of fixed length (" + why +
                               ")");
      if (why.find("lookbehind") != std::string::npos)
        throw RegexUnsupported(limitPrefix + "look-behind assertions must match a bounded number of characters here (" +
                               why + ")");
      throw RegexUnsupported(limitPrefix + why);
    }
    if (jitAvailable()) impl->jit16[v] = pcre2_jit_compile_16(impl->code16[v], PCRE2_JIT_COMPLETE) == 0;
    impl->code8[v] = pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(text8.data()), text8.size(), kCompileOptions, &err,
                                     &offset, context8.get());
    if (impl->code8[v] && jitAvailable()) impl->jit8[v] = pcre2_jit_compile_8(impl->code8[v], PCRE2_JIT_COMPLETE) == 0;
  }
  if (!impl->code8[0] || !impl->code8[1]) {
    pcre2_code_free_8(impl->code8[0]);
    pcre2_code_free_8(impl->code8[1]);
    impl->code8[0] = impl->code8[1] = nullptr;
  }
  return Regex(std::move(impl));
}

const std::vector<Needle>& Regex::prefilter() const { return impl_->prefilter; }
const std::string& Regex::requiredLiteral() const { return impl_->literal; }
const std::string& Regex::translation() const { return impl_->translation; }

namespace {

[[noreturn]] void matchFailed(int rc) {
  if (rc == PCRE2_ERROR_CALLOUT)
    throw RegexTooExpensive("regular expression is too expensive for this line (over " +
                            std::to_string(kLongLineTime.count()) + " ms)");
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT)
    throw RegexTooExpensive("regular expression is too expensive for this line (" + pcreMessage16(rc) + ")");
  throw std::runtime_error("regular expression match failed: " + pcreMessage16(rc));
}

[[noreturn]] void lineTooLong() {
  throw RegexTooExpensive("line is longer than the repetition counts of this regular expression allow");
}

// Widens the ASCII run at p[i..len) to out[n..], upper-casing letters when
// asked, 16 bytes at a time where SSE2 is there.
inline void widenAscii(const unsigned char* p, std::size_t& i, std::size_t len, std::uint16_t* out, std::size_t& n,
                       bool upper) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i beforeA = _mm_set1_epi8('a' - 1), afterZ = _mm_set1_epi8('z' + 1), caseBit = _mm_set1_epi8(0x20);
  while (i + 16 <= len) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(v)) break;
    if (upper) {
      __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmplt_epi8(v, afterZ));
      v = _mm_sub_epi8(v, _mm_and_si128(lower, caseBit));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n + 8), _mm_unpackhi_epi8(v, zero));
    i += 16;
    n += 16;
  }
#endif
  for (; i < len && p[i] < 0x80; ++i) {
    unsigned b = p[i];
    out[n++] = static_cast<std::uint16_t>(upper && b - 'a' < 26u ? b - 32 : b);
  }
}

// UTF-8 to UTF-16 in `buf`, mapping each unit to its canonical form when
// `canon` is given; returns the number of units. Malformed bytes become
// U+FFFD.
std::size_t widen(std::string_view s, const std::uint16_t* canon, std::vector<std::uint16_t>& buf) {
  if (buf.size() < s.size()) buf.resize(s.size());  // never more units than bytes
  std::uint16_t* out = buf.data();
  std::size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t len = s.size();
  std::size_t i = 0;
  const bool upper = canon != nullptr;  // an ASCII unit's canonical form is its upper case
  auto put = [&](std::uint32_t u) { out[n++] = static_cast<std::uint16_t>(canon ? canon[u] : u); };
  while (i < len) {
    unsigned b = p[i];
    if (b < 0x80) {
      widenAscii(p, i, len, out, n, upper);
      continue;
    }
    std::uint32_t c;
    std::size_t need;
    std::uint32_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      need = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      put(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      unsigned t = j < len ? p[j] : 0;
      if (t < lower || t > upper) {
        ok = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      // As a TextDecoder: one U+FFFD for the broken sequence, then the
      // offending byte is read afresh.
      put(0xFFFD);
      i = j > i + 1 ? j : i + 1;
      continue;
    }
    i = j;
    if (c >= 0x10000) {
      c -= 0x10000;
      out[n++] = static_cast<std::uint16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return n;
}

}  // namespace

bool Regex::search(std::string_view line, Scratch& scratch) const {
  const Impl& im = *impl_;
  if (!scratch.state_) scratch.state_ = std::make_unique<Scratch::State>();
  Scratch::State& st = *scratch.state_;
  const std::size_t ascii = asciiPrefix(line);
  const bool wide = !im.code8[0] || ascii != line.size();
  std::size_t n = line.size();
  if (wide) {
    st.ready16();
    n = widen(line, im.icase ? caseData().canon.data() : nullptr, st.units);
  } else {
    st.ready8();
  }
  if (n > im.lineLimit) lineTooLong();
  const int v = n >= kLongLine ? 1 : 0;
  const std::uint32_t limit =
      v ? kMatchLimit : static_cast<std::uint32_t>(std::min<std::uint64_t>(kMatchLimit, kLineSteps / std::max<std::size_t>(n, 1)));
  if (v) st.deadline = {std::chrono::steady_clock::now() + kLongLineTime, 0};
  int rc;
  if (wide) {
    static const std::uint16_t kEmpty16[1] = {0};
    auto subject = reinterpret_cast<PCRE2_SPTR16>(n == 0 ? kEmpty16 : st.units.data());
    pcre2_set_match_limit_16(st.mc16, limit);
    rc = im.jit16[v] ? pcre2_jit_match_16(im.code16[v], subject, n, 0, 0, st.md16, st.mc16)
                     : pcre2_match_16(im.code16[v], subject, n, 0, 0, st.md16, st.mc16);
  } else {
    static const char kEmpty[1] = {0};
    auto subject = reinterpret_cast<PCRE2_SPTR8>(n == 0 ? kEmpty : line.data());
    pcre2_set_match_limit_8(st.mc8, limit);
    rc = im.jit8[v] ? pcre2_jit_match_8(im.code8[v], subject, n, 0, 0, st.md8, st.mc8)
                    : pcre2_match_8(im.code8[v], subject, n, 0, 0, st.md8, st.mc8);
  }
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  matchFailed(rc);
}

}  // namespace brisk::regex
