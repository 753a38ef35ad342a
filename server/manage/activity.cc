#include "manage/activity.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"

namespace brisk::manage {
namespace json = boost::json;

std::string sealCall(const mcp::AuditRecord& call, std::string_view key) {
  std::string line = json::serialize(json::object{{"t", call.atMs},
                                                  {"c", call.caller},
                                                  {"i", call.clientId},
                                                  {"n", call.tool},
                                                  {"a", call.arguments},
                                                  {"o", call.outcome},
                                                  {"d", call.elapsedMs}});
  return line + '\t' + crypto::hmacSha256Hex(key, line);
}

std::optional<mcp::AuditRecord> readCall(std::string_view line, std::string_view key) {
  auto tab = line.rfind('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  std::string_view body = line.substr(0, tab);
  if (!crypto::safeEqual(crypto::hmacSha256Hex(key, body), line.substr(tab + 1))) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  auto text = [&](const char* name) -> const json::string* {
    const json::value* f = o.if_contains(name);
    return f && f->is_string() ? &f->get_string() : nullptr;
  };
  auto number = [&](const char* name) -> std::optional<std::int64_t> {
    const json::value* f = o.if_contains(name);
    if (!f || !f->is_int64()) return std::nullopt;
    return f->get_int64();
  };
  auto t = number("t"), d = number("d");
  auto c = text("c"), i = text("i"), n = text("n"), a = text("a"), out = text("o");
  if (!t || !d || !c || !i || !n || !a || !out) return std::nullopt;
  return mcp::AuditRecord{*t, std::string(*c), std::string(*i), std::string(*n), std::string(*a), std::string(*out), *d};
}

Activity::Activity(std::string key, std::string dir) : key_(std::move(key)) {
  if (dir.empty()) {
    opened_ = "recent activity is kept in memory only (no state folder)";
    return;
  }
  path_ = dir + "/" + kActivityFileName;
  load();
}

Activity::~Activity() {
  if (fd_ >= 0) ::close(fd_);
}

void Activity::load() {
  std::size_t skipped = 0;
  int in = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in >= 0) {
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0 && bytes.size() <= kMaxActivityFileBytes) bytes.append(buf, n);
    ::close(in);
    if (bytes.size() > kMaxActivityFileBytes) bytes.clear();
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      if (end == std::string_view::npos) break;  // a line cut short by a crash
      if (auto call = readCall(rest.substr(0, end), key_)) {
        calls_.push_back(std::move(*call));
        if (calls_.size() > kKeptCalls) calls_.pop_front();
      } else {
        ++skipped;
      }
      rest.remove_prefix(end + 1);
    }
  }
  // Written back whole at once: only verified lines stay, and a folder that
  // cannot be written is found now.
  rewrite();
  if (fd_ < 0) {
    opened_ = "recent activity cannot be kept in " + path_ + " (" + std::strerror(errno) +
              "): keeping it in memory only";
    return;
  }
  opened_ = "restored " + std::to_string(calls_.size()) + " recent tool call" + (calls_.size() == 1 ? "" : "s") +
            " from " + path_;
  if (skipped) opened_ += " (" + std::to_string(skipped) + " line" + (skipped == 1 ? "" : "s") + " that did not verify left out)";
}

void Activity::rewrite() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string all;
  for (const auto& call : calls_) all += sealCall(call, key_) + '\n';
  try {
    files::writeFileAtomically(path_, all);
  } catch (const std::exception&) {
    return;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  linesInFile_ = calls_.size();
}

void Activity::add(const mcp::AuditRecord& call) {
  calls_.push_back(call);
  if (calls_.size() > kKeptCalls) calls_.pop_front();
  if (path_.empty()) return;
  // The file grows by one line a call and is cut back to what memory holds
  // once it has twice that.
  if (fd_ < 0) {
    // A folder that cannot be written is tried again at most once a minute,
    // not at every call.
    if (call.atMs - lastTry_ < 60'000) return;
    lastTry_ = call.atMs;
    rewrite();
    return;
  }
  if (linesInFile_ >= 2 * kKeptCalls) {
    rewrite();
    return;
  }
  std::string line = sealCall(call, key_) + '\n';
  if (::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    ++linesInFile_;
  } else {
    rewrite();  // a short write leaves a broken line: the whole file again
  }
}

bool Activity::matches(const mcp::AuditRecord& call, std::string_view clientId, bool passphrase) const {
  return passphrase ? call.caller == "passphrase" : !clientId.empty() && call.clientId == clientId;
}

std::size_t Activity::countSince(std::string_view clientId, bool passphrase, std::int64_t since) const {
  std::size_t n = 0;
  for (auto it = calls_.rbegin(); it != calls_.rend() && it->atMs >= since; ++it)
    if (matches(*it, clientId, passphrase)) ++n;
  return n;
}

std::int64_t Activity::lastCall(std::string_view clientId, bool passphrase) const {
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if (matches(*it, clientId, passphrase)) return it->atMs;
  return 0;
}

}  // namespace brisk::manage
