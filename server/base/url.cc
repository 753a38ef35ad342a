#include "base/url.h"

#include <idn2.h>
#include <unictype.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace brisk::url {
namespace {

// Stands for the end of input; no code point has this value.
constexpr char32_t kEof = 0xFFFFFFFF;

bool isAsciiAlpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char32_t c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
bool isAsciiHex(char32_t c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t asciiLower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
int hexValue(char32_t c) {
  if (isAsciiDigit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(asciiLower(c) - 'a' + 10);
}

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  text::Utf8Decoder decoder;
  auto emit = [&](char32_t c) { out.push_back(c); };
  decoder.feed(utf8, emit);
  decoder.finish(emit);
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) text::appendUtf8(out, c);
  return out;
}

bool isAscii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

bool inEncodeSet(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set is in every set
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return any(" \"<>`");
    case EncodeSet::kQuery:
      return any(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::kPath:
      return any(" \"#<>?^`{}");
    case EncodeSet::kUserinfo:
      return any(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::kComponent:
      return any(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::kFormUrlencoded:
      return any(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  return true;
}

void appendPercentEncoded(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// UTF-8 percent-encodes one code point onto `out`.
void encodeCodePoint(std::string& out, char32_t c, EncodeSet set, bool spaceAsPlus = false) {
  if (spaceAsPlus && c == ' ') {
    out += '+';
  } else if (!inEncodeSet(c, set)) {
    out += static_cast<char>(c);
  } else {
    std::string bytes;
    text::appendUtf8(bytes, c);
    for (unsigned char b : bytes) appendPercentEncoded(out, b);
  }
}

std::string encodeAll(std::u32string_view cps, EncodeSet set, bool spaceAsPlus = false) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) encodeCodePoint(out, c, set, spaceAsPlus);
  return out;
}

std::string toAsciiString(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) out += static_cast<char>(c);
  return out;
}


// ---- Punycode (RFC 3492), for A-labels ------------------------------------

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char encodeDigit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::string> punycodeEncode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    if ((m - n) > (0xFFFFFFFFu - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out += encodeDigit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += encodeDigit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> punycodeDecode(std::string_view input) {
  std::u32string out;
  std::size_t basicEnd = input.rfind('-');
  std::size_t pos = 0;
  if (basicEnd != std::string_view::npos) {
    for (std::size_t i = 0; i < basicEnd; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(input[i]));
    }
    pos = basicEnd + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < input.size()) {
    std::uint32_t oldi = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return std::nullopt;
      char ch = input[pos++];
      std::uint32_t digit;
      if (ch >= '0' && ch <= '9') digit = ch - '0' + 26;
      else if (ch >= 'a' && ch <= 'z') digit = ch - 'a';
      else if (ch >= 'A' && ch <= 'Z') digit = ch - 'A';
      else return std::nullopt;
      if (digit > (0xFFFFFFFFu - i) / w) return std::nullopt;
      i += digit * w;
      std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (digit < t) break;
      if (w > 0xFFFFFFFFu / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    std::uint32_t count = static_cast<std::uint32_t>(out.size()) + 1;
    bias = adapt(i - oldi, count, oldi == 0);
    if (i / count > 0x10FFFF - n) return std::nullopt;
    n += i / count;
    i %= count;
    if (n < 0x80 || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// ---- IDNA -----------------------------------------------------------------
//
// UTS #46 ToASCII with Transitional_Processing, CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off and CheckBidi, CheckJoiners on,
// through libidn2 one label at a time. libidn2 adds IDNA2008 rules that
// UTS #46 does not have, so the label is reworked where that shows:
//   - hyphen and length errors: the label is cut at its hyphens (and long
//     runs at ASCII letters or digits), the pieces mapped alone and joined;
//   - IDNA2008-only refusals (symbols such as U+2665, CONTEXTO): the label
//     is mapped with libidn2's transitional tables, which follow UTS #46
//     validity, as long as it holds none of the four deviation characters
//     (there transitional and nontransitional mapping differ).

bool isLabelSeparator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

bool isForbiddenHost(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool isForbiddenDomain(char32_t c) { return isForbiddenHost(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// libidn2 on one label. Null with `rc` set when it refuses.
std::optional<std::string> idn2Label(std::u32string_view label, int flags, int& rc) {
  char* out = nullptr;
  rc = idn2_to_ascii_8z(encode(label).c_str(), &out, flags);
  if (rc != IDN2_OK) return std::nullopt;
  std::unique_ptr<char, void (*)(void*)> owned(out, idn2_free);
  return std::string(out);
}

// The Unicode form of libidn2's output: A-labels decoded.
std::optional<std::u32string> unicodeOf(std::string_view ascii) {
  std::u32string out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = ascii.find('.', start);
    std::string_view part = ascii.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.size() >= 4 && (part.substr(0, 4) == "xn--" || part.substr(0, 4) == "XN--")) {
      auto decoded = punycodeDecode(part.substr(4));
      if (!decoded) return std::nullopt;
      out += *decoded;
    } else {
      for (char ch : part) out.push_back(asciiLower(static_cast<unsigned char>(ch)));
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

bool hasDeviation(std::u32string_view label) {
  return std::any_of(label.begin(), label.end(),
                     [](char32_t c) { return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D; });
}

std::optional<std::u32string> mapLabel(std::u32string_view label, bool mayCut);

// Maps a label piece by piece: cut at hyphens and before an ASCII letter or
// digit once a piece grows long, so no piece trips libidn2's hyphen or
// length rules.
std::optional<std::u32string> mapInPieces(std::u32string_view label) {
  constexpr std::size_t kPiece = 40;
  std::u32string out;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) -> bool {
    std::u32string_view piece = label.substr(start, end - start);
    if (piece.empty()) return true;
    if (isAscii(piece)) {
      for (char32_t c : piece) out.push_back(asciiLower(c));
      return true;
    }
    auto mapped = mapLabel(piece, false);
    if (!mapped) return false;
    out += *mapped;
    return true;
  };
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '-') {
      if (!flush(i)) return std::nullopt;
      out.push_back('-');
      start = i + 1;
    } else if (i - start >= kPiece && isAsciiAlnum(label[i])) {
      if (!flush(i)) return std::nullopt;
      start = i;
    }
  }
  if (!flush(label.size())) return std::nullopt;
  return out;
}

// One non-ASCII label mapped and checked; returns its Unicode form.
std::optional<std::u32string> mapLabel(std::u32string_view label, bool mayCut) {
  int rc = IDN2_OK;
  if (auto ascii = idn2Label(label, IDN2_NONTRANSITIONAL, rc)) return unicodeOf(*ascii);
  const bool strictOnly = rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE;
  if (strictOnly && !hasDeviation(label)) {
    if (auto ascii = idn2Label(label, IDN2_TRANSITIONAL, rc)) return unicodeOf(*ascii);
  }
  const bool shape = rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND || rc == IDN2_TOO_BIG_LABEL ||
                     rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
  if (shape && mayCut) return mapInPieces(label);
  return std::nullopt;
}

// CheckBidi of UTS #46: once any label holds a right-to-left character,
// every label must pass the six rules of RFC 5893 section 2. libidn2 checks
// labels one at a time only, and not at all on its transitional path.
bool passesBidiRules(std::u32string_view label) {
  if (label.empty()) return true;
  auto cls = [](char32_t c) { return uc_bidi_category(c); };
  const int first = cls(label[0]);
  if (first != UC_BIDI_L && first != UC_BIDI_R && first != UC_BIDI_AL) return false;
  const bool rtl = first != UC_BIDI_L;
  bool hasEn = false, hasAn = false;
  for (char32_t c : label) {
    const int k = cls(c);
    hasEn |= k == UC_BIDI_EN;
    hasAn |= k == UC_BIDI_AN;
    const bool common = k == UC_BIDI_EN || k == UC_BIDI_ES || k == UC_BIDI_CS || k == UC_BIDI_ET ||
                        k == UC_BIDI_ON || k == UC_BIDI_BN || k == UC_BIDI_NSM;
    if (rtl ? !(common || k == UC_BIDI_R || k == UC_BIDI_AL || k == UC_BIDI_AN) : !(common || k == UC_BIDI_L))
      return false;
  }
  if (rtl && hasEn && hasAn) return false;
  std::size_t end = label.size();
  while (end > 0 && cls(label[end - 1]) == UC_BIDI_NSM) --end;
  if (end == 0) return false;
  const int last = cls(label[end - 1]);
  if (rtl) return last == UC_BIDI_R || last == UC_BIDI_AL || last == UC_BIDI_EN || last == UC_BIDI_AN;
  return last == UC_BIDI_L || last == UC_BIDI_EN;
}

bool isRtl(std::u32string_view label) {
  return std::any_of(label.begin(), label.end(), [](char32_t c) {
    const int k = uc_bidi_category(c);
    return k == UC_BIDI_R || k == UC_BIDI_AL || k == UC_BIDI_AN;
  });
}

// An ASCII label that claims to be an A-label must decode to a label that
// UTS #46 accepts unchanged.
bool isValidALabel(std::u32string_view label) {
  std::string ascii = toAsciiString(label);
  auto decoded = punycodeDecode(std::string_view(ascii).substr(4));
  if (!decoded || decoded->empty() || isAscii(*decoded)) return false;
  auto mapped = mapLabel(*decoded, true);
  return mapped && *mapped == *decoded;
}

std::optional<std::string> domainToAsciiCps(std::u32string_view domain) {
  std::string result;
  if (isAscii(domain)) {
    // Web compatibility: an ASCII domain is only lowercased, whatever
    // ToASCII would say about its A-labels.
    for (char32_t c : domain) result += static_cast<char>(asciiLower(c));
  } else {
    // Controls are never valid and cannot combine with a following mark,
    // so they fail now; this also keeps NUL away from libidn2's C strings.
    if (std::any_of(domain.begin(), domain.end(), [](char32_t c) { return c <= 0x1F || c == 0x7F; }))
      return std::nullopt;
    // Each label's Unicode form (what CheckBidi looks at) and, for an A-label
    // given as such, its ASCII form as written.
    struct Label {
      std::u32string unicode;
      std::string ascii;
    };
    std::vector<Label> labels;
    std::size_t start = 0;
    while (true) {
      std::size_t end = start;
      while (end < domain.size() && !isLabelSeparator(domain[end])) ++end;
      std::u32string_view label = domain.substr(start, end - start);
      if (isAscii(label)) {
        std::u32string lower;
        for (char32_t c : label) lower.push_back(asciiLower(c));
        if (lower.size() >= 4 && lower.substr(0, 4) == U"xn--") {
          if (!isValidALabel(lower)) return std::nullopt;
          labels.push_back({*punycodeDecode(toAsciiString(lower.substr(4))), toAsciiString(lower)});
        } else {
          labels.push_back({std::move(lower), {}});
        }
      } else {
        auto mapped = mapLabel(label, true);
        if (!mapped) return std::nullopt;
        // Mapping can yield a full stop; every resulting label stands alone.
        std::size_t s = 0;
        while (true) {
          std::size_t dot = mapped->find(U'.', s);
          labels.push_back({mapped->substr(s, dot == std::u32string::npos ? std::u32string::npos : dot - s), {}});
          if (dot == std::u32string::npos) break;
          s = dot + 1;
        }
      }
      if (end >= domain.size()) break;
      start = end + 1;
    }
    const bool bidi = std::any_of(labels.begin(), labels.end(), [](const Label& l) { return isRtl(l.unicode); });
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const Label& label = labels[i];
      if (bidi && !passesBidiRules(label.unicode)) return std::nullopt;
      if (i > 0) result += '.';
      if (!label.ascii.empty()) {
        result += label.ascii;
      } else if (isAscii(label.unicode)) {
        result += toAsciiString(label.unicode);
      } else {
        auto puny = punycodeEncode(label.unicode);
        if (!puny) return std::nullopt;
        result += "xn--" + *puny;
      }
    }
  }
  if (result.empty()) return std::nullopt;
  if (std::any_of(result.begin(), result.end(),
                  [](char ch) { return isForbiddenDomain(static_cast<unsigned char>(ch)); }))
    return std::nullopt;
  return result;
}

// ---- IP addresses ---------------------------------------------------------

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser; values saturate well above 2^32, which is
// enough to tell in range from out of range.
std::optional<std::uint64_t> parseIpv4Number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    unsigned char c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && isAsciiHex(c)) digit = static_cast<unsigned>(hexValue(c));
    else if (radix == 10 && isAsciiDigit(c)) digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    else return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

bool endsInNumber(std::string_view input) {
  auto parts = splitDots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return isAsciiDigit(c); })) return true;
  return parseIpv4Number(last).has_value();
}

std::string serializeIpv4(std::uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
         std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

std::optional<std::string> parseIpv4(std::string_view input) {
  auto parts = splitDots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parseIpv4Number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return serializeIpv4(static_cast<std::uint32_t>(ipv4));
}

std::optional<std::array<std::uint16_t, 8>> parseIpv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  int pieceIndex = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++pieceIndex;
  }
  while (at(p) != kEof) {
    if (pieceIndex == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++pieceIndex;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && isAsciiHex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hexValue(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (pieceIndex > 6) return std::nullopt;
      int numbersSeen = 0;
      while (at(p) != kEof) {
        int ipv4Piece = -1;
        if (numbersSeen > 0) {
          if (at(p) == '.' && numbersSeen < 4) ++p;
          else return std::nullopt;
        }
        if (!isAsciiDigit(at(p))) return std::nullopt;
        while (isAsciiDigit(at(p))) {
          int number = static_cast<int>(at(p) - '0');
          if (ipv4Piece == -1) ipv4Piece = number;
          else if (ipv4Piece == 0) return std::nullopt;
          else ipv4Piece = ipv4Piece * 10 + number;
          if (ipv4Piece > 255) return std::nullopt;
          ++p;
        }
        address[pieceIndex] = static_cast<std::uint16_t>(address[pieceIndex] * 0x100 + ipv4Piece);
        ++numbersSeen;
        if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
      }
      if (numbersSeen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[pieceIndex] = static_cast<std::uint16_t>(value);
    ++pieceIndex;
  }
  if (compress != -1) {
    int swaps = pieceIndex - compress;
    pieceIndex = 7;
    while (pieceIndex != 0 && swaps > 0) {
      std::swap(address[pieceIndex], address[compress + swaps - 1]);
      --pieceIndex;
      --swaps;
    }
  } else if (pieceIndex != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serializeIpv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, longest = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > longest) {
      longest = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

std::optional<std::string> parseOpaqueHost(std::u32string_view input) {
  if (std::any_of(input.begin(), input.end(), isForbiddenHost)) return std::nullopt;
  return encodeAll(input, EncodeSet::kC0Control);
}

std::optional<std::string> parseHostCps(std::u32string_view input, bool isOpaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto v6 = parseIpv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return '[' + serializeIpv6(*v6) + ']';
  }
  if (isOpaque) return parseOpaqueHost(input);
  std::u32string domain = decode(percentDecode(encode(input)));
  auto ascii = domainToAsciiCps(domain);
  if (!ascii) return std::nullopt;
  if (endsInNumber(*ascii)) return parseIpv4(*ascii);
  return ascii;
}

// ---- The basic URL parser -------------------------------------------------

bool isWindowsDriveLetter(std::u32string_view s) {
  return s.size() == 2 && isAsciiAlpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool isNormalizedWindowsDriveLetter(std::string_view s) {
  return s.size() == 2 && isAsciiAlpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool startsWithWindowsDriveLetter(std::u32string_view s) {
  if (s.size() < 2 || !isWindowsDriveLetter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char32_t third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equalsIgnoringCase(std::u32string_view s, std::u32string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (asciiLower(s[i]) != lower[i]) return false;
  return true;
}
bool isSingleDot(std::u32string_view s) { return s == U"." || equalsIgnoringCase(s, U"%2e"); }
bool isDoubleDot(std::u32string_view s) {
  return s == U".." || equalsIgnoringCase(s, U".%2e") || equalsIgnoringCase(s, U"%2e.") ||
         equalsIgnoringCase(s, U"%2e%2e");
}

void shorten(Url& url) {
  auto& path = url.path;
  if (url.scheme == "file" && path.size() == 1 && isNormalizedWindowsDriveLetter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

bool isC0ControlOrSpace(char32_t c) { return c <= 0x20; }

std::optional<Url> basicParse(std::string_view raw, const Url* base) {
  std::u32string input = decode(raw);
  {
    std::size_t b = 0, e = input.size();
    while (b < e && isC0ControlOrSpace(input[b])) ++b;
    while (e > b && isC0ControlOrSpace(input[e - 1])) --e;
    input = input.substr(b, e - b);
    std::erase_if(input, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
  }

  Url url;
  State state = State::kSchemeStart;
  std::u32string buffer;
  bool atSignSeen = false, insideBrackets = false, passwordTokenSeen = false;
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
  std::ptrdiff_t p = 0;
  auto at = [&](std::ptrdiff_t i) { return (i >= 0 && i < size) ? input[static_cast<std::size_t>(i)] : kEof; };
  auto remainingStartsWith = [&](char32_t ch) { return at(p + 1) == ch; };
  auto rest = [&]() { return std::u32string_view(input).substr(static_cast<std::size_t>(p)); };

  for (;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (isAsciiAlpha(c)) {
          buffer.push_back(asciiLower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (isAsciiAlnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(asciiLower(c));
        } else if (c == ':') {
          url.scheme = toAsciiString(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.isSpecial() && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.isSpecial()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remainingStartsWith('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaquePath = std::string();
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;

      case State::kNoScheme:
        if (!base || (base->hasOpaquePath() && c != '#')) return std::nullopt;
        if (base->hasOpaquePath()) {
          url.scheme = base->scheme;
          url.opaquePath = base->opaquePath;
          url.query = base->query;
          url.fragment = std::string();
          state = State::kFragment;
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remainingStartsWith('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme = base->scheme;
        if (c == '/' || (url.isSpecial() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten(url);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.isSpecial() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remainingStartsWith('/')) ++p;
        else --p;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          if (atSignSeen) buffer.insert(0, U"%40");
          atSignSeen = true;
          for (char32_t cp : buffer) {
            if (cp == ':' && !passwordTokenSeen) {
              passwordTokenSeen = true;
              continue;
            }
            encodeCodePoint(passwordTokenSeen ? url.password : url.username, cp, EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.isSpecial() && c == '\\')) {
          if (atSignSeen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kHost:
        if (c == ':' && !insideBrackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parseHostCps(buffer, !url.isSpecial());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.isSpecial() && c == '\\')) {
          --p;
          if (url.isSpecial() && buffer.empty()) return std::nullopt;
          auto host = parseHostCps(buffer, !url.isSpecial());
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') insideBrackets = true;
          if (c == ']') insideBrackets = false;
          buffer.push_back(c);
        }
        break;

      case State::kPort:
        if (isAsciiDigit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.isSpecial() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (defaultPort(url.scheme) == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        url.scheme = "file";
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!startsWithWindowsDriveLetter(rest())) shorten(url);
            else url.path.clear();
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!startsWithWindowsDriveLetter(rest()) && !base->path.empty() &&
                isNormalizedWindowsDriveLetter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (isWindowsDriveLetter(buffer)) {
            // The drive letter stays in the buffer and becomes the first segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::kPathStart;
          } else {
            auto host = parseHostCps(buffer, !url.isSpecial());
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kPathStart:
        if (url.isSpecial()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (url.isSpecial() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (isDoubleDot(buffer)) {
            shorten(url);
            if (!slash) url.path.emplace_back();
          } else if (isSingleDot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && isWindowsDriveLetter(buffer)) buffer[1] = ':';
            url.path.push_back(toAsciiString(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          }
        } else {
          std::string encoded;
          encodeCodePoint(encoded, c, EncodeSet::kPath);
          for (char ch : encoded) buffer.push_back(static_cast<unsigned char>(ch));
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url.query = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::kFragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that
          // serialising and parsing again cannot lose it.
          const char32_t next = at(p + 1);
          *url.opaquePath += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          encodeCodePoint(*url.opaquePath, c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          *url.query += encodeAll(buffer, url.isSpecial() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = std::string();
            state = State::kFragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kFragment:
        if (c != kEof) encodeCodePoint(*url.fragment, c, EncodeSet::kFragment);
        break;
    }
    if (p >= size) break;
  }
  return url;
}

}  // namespace

bool isSpecialScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::isSpecial() const { return isSpecialScheme(scheme); }

std::string Url::href(bool excludeFragment) const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (includesCredentials()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  }
  // Without this "/." a path starting with an empty segment would read
  // back as a host.
  if (!host && !hasOpaquePath() && path.size() > 1 && path[0].empty()) out += "/.";
  out += pathname();
  if (query) out += '?' + *query;
  if (!excludeFragment && fragment) out += '#' + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (!isSpecial() || scheme == "file") return "null";
  return scheme + "://" + hostWithPort();
}

std::string Url::protocol() const { return scheme + ':'; }

std::string Url::hostWithPort() const {
  if (!host) return "";
  if (!port) return *host;
  return *host + ':' + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::portString() const { return port ? std::to_string(*port) : ""; }

std::string Url::pathname() const {
  if (opaquePath) return *opaquePath;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const { return query && !query->empty() ? '?' + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? '#' + *fragment : ""; }

std::optional<Url> parse(std::string_view input, const Url* base) { return basicParse(input, base); }

std::optional<Url> parse(std::string_view input, std::string_view base) {
  auto parsedBase = basicParse(base, nullptr);
  if (!parsedBase) return std::nullopt;
  return basicParse(input, &*parsedBase);
}

std::optional<std::string> parseHost(std::string_view input, bool isOpaque) {
  return parseHostCps(decode(input), isOpaque);
}

std::optional<std::string> domainToAscii(std::string_view domain) { return domainToAsciiCps(decode(domain)); }

std::string percentEncode(std::string_view input, EncodeSet set, bool spaceAsPlus) {
  return encodeAll(decode(input), set, spaceAsPlus);
}

std::string percentDecode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(input[i]);
    if (b == '%' && i + 2 < input.size() && isAsciiHex(static_cast<unsigned char>(input[i + 1])) &&
        isAsciiHex(static_cast<unsigned char>(input[i + 2]))) {
      out += static_cast<char>(hexValue(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hexValue(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// ---- SearchParams -----------------------------------------------------------

SearchParams SearchParams::parse(std::string_view query) {
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  return parseList(query);
}

SearchParams SearchParams::parseList(std::string_view query) {
  SearchParams params;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view bytes = query.substr(start, amp - start);
    start = amp + 1;
    if (bytes.empty()) continue;
    std::size_t eq = bytes.find('=');
    std::string name(bytes.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : bytes.substr(eq + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    params.entries_.emplace_back(text::decodeUtf8(percentDecode(name)), text::decodeUtf8(percentDecode(value)));
  }
  return params;
}

// A URL's query is taken whole: a '?' at its start is part of the first name.
SearchParams SearchParams::of(const Url& url) { return parseList(url.query.value_or("")); }

void SearchParams::append(std::string_view name, std::string_view value) {
  entries_.emplace_back(text::decodeUtf8(name), text::decodeUtf8(value));
}

void SearchParams::set(std::string_view rawName, std::string_view value) {
  std::string name = text::decodeUtf8(rawName);
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  if (first == entries_.end()) {
    entries_.emplace_back(std::move(name), text::decodeUtf8(value));
    return;
  }
  first->second = text::decodeUtf8(value);
  entries_.erase(std::remove_if(std::next(first), entries_.end(), [&](const Entry& e) { return e.first == name; }),
                 entries_.end());
}

void SearchParams::remove(std::string_view rawName) {
  std::string name = text::decodeUtf8(rawName);
  std::erase_if(entries_, [&](const Entry& e) { return e.first == name; });
}

void SearchParams::remove(std::string_view rawName, std::string_view rawValue) {
  std::string name = text::decodeUtf8(rawName), value = text::decodeUtf8(rawValue);
  std::erase_if(entries_, [&](const Entry& e) { return e.first == name && e.second == value; });
}

std::optional<std::string> SearchParams::get(std::string_view rawName) const {
  std::string name = text::decodeUtf8(rawName);
  for (const auto& e : entries_)
    if (e.first == name) return e.second;
  return std::nullopt;
}

std::vector<std::string> SearchParams::getAll(std::string_view rawName) const {
  std::string name = text::decodeUtf8(rawName);
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.first == name) out.push_back(e.second);
  return out;
}

bool SearchParams::has(std::string_view name) const { return get(name).has_value(); }

void SearchParams::sort() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return text::utf16Less(a.first, b.first); });
}

std::string SearchParams::toString() const {
  std::string out;
  for (const auto& [name, value] : entries_) {
    if (!out.empty()) out += '&';
    out += percentEncode(name, EncodeSet::kFormUrlencoded, true);
    out += '=';
    out += percentEncode(value, EncodeSet::kFormUrlencoded, true);
  }
  return out;
}

void setSearchParams(Url& url, const SearchParams& params) {
  std::string serialized = params.toString();
  if (serialized.empty()) url.query.reset();
  else url.query = std::move(serialized);
}

std::optional<std::string> normaliseOrigin(std::string_view text) {
  auto u = parse(text);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  return u->origin();
}

}  // namespace brisk::url
