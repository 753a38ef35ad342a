#include "mcp/audit.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <iostream>

#include "base/crypto.h"
#include "base/log_text.h"

namespace brisk::mcp {
namespace json = boost::json;

std::string auditArguments(const std::vector<Field>& fields, const json::value* args) {
  std::string line;
  const json::object* given = args && args->is_object() ? &args->get_object() : nullptr;
  for (const Field& f : fields) {
    if (!f.audited || !given) continue;
    const json::value* v = given->if_contains(f.name);
    if (!v) continue;
    line += ' ';
    line += f.name;
    line += '=';
    if (v->is_string()) {
      line += '"' + text::forLog(v->get_string(), kAuditValueChars) + '"';
    } else if (v->is_array()) {
      std::size_t n = v->get_array().size();
      line += '[' + std::to_string(n) + (n == 1 ? " item]" : " items]");
    } else if (v->is_int64() || v->is_uint64() || v->is_bool()) {
      line += json::serialize(*v);
    } else {
      line += '?';
    }
  }
  return line;
}

std::string auditLine(std::string_view caller, std::string_view tool, const std::vector<Field>& fields,
                      const json::value* args, std::string_view outcome, std::chrono::milliseconds elapsed) {
  std::string line = "[tool] ";
  line += caller;
  line += ' ';
  line += text::forLog(tool, 64);
  line += auditArguments(fields, args);
  line += " -> ";
  line += outcome;
  line += " (" + std::to_string(elapsed.count()) + " ms)";
  return line;
}

AuditLog::AuditLog(std::string_view key) : key_(key) {}

std::string AuditLog::seal(const std::string& line) const {
  if (key_.empty()) return line;
  std::call_once(made_, [this] { mac_ = std::make_unique<crypto::HmacSha256>(key_); });
  return line + " mac=" + mac_->hex(line).substr(0, kAuditMacHex);
}

void AuditLog::write(const std::string& line) const {
  std::string out = seal(line);
  out += '\n';
  // One write per line, flushed at once: journald sees whole lines.
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size())).flush();
}

void AuditLog::record(const AuditRecord& call) const {
  std::string line = "[tool] " + call.caller + ' ' + call.tool;
  if (!call.arguments.empty()) line += ' ' + call.arguments;
  line += " -> " + call.outcome + " (" + std::to_string(call.elapsedMs) + " ms)";
  write(line);
  if (observer_) observer_(call);
}

std::optional<std::string_view> verifiedLine(std::string_view line, std::string_view key) {
  constexpr std::string_view kMark = " mac=";
  auto at = line.rfind(kMark);
  if (key.empty() || at == std::string_view::npos || line.size() - at - kMark.size() != kAuditMacHex)
    return std::nullopt;
  std::string_view body = line.substr(0, at);
  std::string expected = crypto::hmacSha256Hex(key, body).substr(0, kAuditMacHex);
  if (!crypto::safeEqual(expected, line.substr(at + kMark.size()))) return std::nullopt;
  return body;
}

}  // namespace brisk::mcp
