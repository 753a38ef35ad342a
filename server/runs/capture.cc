#include "runs/capture.h"

#include <algorithm>
#include <cstdint>

namespace brisk::runs {

namespace {

// Drops characters from the front of `s` until at most `keep` code units
// are left.
void keepLast(std::string& s, std::size_t& units, std::size_t keep) {
  std::string_view rest = text::utf16Suffix(s, keep);
  units = text::utf16Length(rest);
  s.erase(0, s.size() - rest.size());
}

}  // namespace

void StreamCapture::take(char32_t c) {
  const std::size_t units = text::utf16Units(c);
  if (headUnits_ < cap_) {
    text::appendUtf8(head_, c);
    headUnits_ += units;
  }
  total_ += units;
  // The end is kept twice the cap long before it is cut back, so each
  // character is moved a bounded number of times.
  const std::size_t slack = 2 * cap_ + 2;
  if (text::isWhiteSpace(c)) {
    trailingWhiteSpace_ += units;
    text::appendUtf8(pending_, c);
    pendingUnits_ += units;
    if (pendingUnits_ > slack) keepLast(pending_, pendingUnits_, cap_);
    return;
  }
  trailingWhiteSpace_ = 0;
  if (pendingUnits_ > 0) {
    tail_ += pending_;
    tailUnits_ += pendingUnits_;
    pending_.clear();
    pendingUnits_ = 0;
  }
  text::appendUtf8(tail_, c);
  tailUnits_ += units;
  if (tailUnits_ > slack) keepLast(tail_, tailUnits_, cap_);
}

void StreamCapture::feed(std::string_view bytes) {
  decoder_.feed(bytes, [this](char32_t c) { take(c); });
}

void StreamCapture::finish() {
  decoder_.finish([this](char32_t c) { take(c); });
}

std::string_view StreamCapture::trimmedPrefix() const {
  return text::utf16Prefix(head_, trimmedLength());
}

std::string_view StreamCapture::trimmedSuffix(std::size_t units) const {
  return text::utf16Suffix(tail_, std::min(units, cap_));
}

std::size_t outputCut(std::string_view bytes, std::size_t units, bool final) {
  std::size_t i = 0, used = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  while (i < n) {
    const unsigned char b = p[i];
    std::size_t len = 1, cost = 1;
    if (b >= 0xC2 && b <= 0xF4) {
      const std::size_t want = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      // The bytes that may follow this lead byte (as a decoder checks them).
      std::size_t have = 1;
      while (have < want && i + have < n) {
        const unsigned char c = p[i + have];
        unsigned char lo = 0x80, hi = 0xBF;
        if (have == 1) {
          if (b == 0xE0) lo = 0xA0;
          if (b == 0xED) hi = 0x9F;
          if (b == 0xF0) lo = 0x90;
          if (b == 0xF4) hi = 0x8F;
        }
        if (c < lo || c > hi) break;
        ++have;
      }
      if (have == want) {
        len = want;
        cost = want == 4 ? 2 : 1;
      } else if (i + have == n && !final) {
        break;  // may still be completed by what comes next
      } else {
        len = have;  // the broken start of a character reads as one U+FFFD
      }
    }
    if (used + cost > units) break;
    used += cost;
    i += len;
  }
  return i;
}

std::size_t wholeCharacterPrefix(std::string_view bytes, std::size_t limit) {
  if (limit >= bytes.size()) return bytes.size();
  // Back over the continuation bytes before `limit` to the character they
  // belong to, when that is the one `limit` would cut.
  std::size_t cut = limit;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t back = 0; back < 3 && cut > 0 && (p[cut] & 0xC0) == 0x80; ++back) --cut;
  if ((p[cut] & 0xC0) == 0x80) return limit;  // not inside a character: malformed bytes
  return cut;
}

std::string_view WholeCharacters::feed(std::string_view piece) {
  std::string_view all = piece;
  if (!held_.empty()) {
    joined_.assign(held_);
    joined_.append(piece);
    held_.clear();
    all = joined_;
  }
  // Only the last bytes can hold a character still incomplete.
  const std::size_t from = all.size() > 4 ? all.size() - 4 : 0;
  const std::size_t whole = from + outputCut(all.substr(from), SIZE_MAX, false);
  held_.assign(all.substr(whole));
  return all.substr(0, whole);
}

std::string_view WholeCharacters::finish() {
  joined_.swap(held_);
  held_.clear();
  return joined_;
}

}  // namespace brisk::runs
