#include "tools/system_info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace brisk::tools {
using mcp::ok;
using mcp::ToolResult;

SystemFacts readSystemFacts() {
  SystemFacts f;
  struct utsname u {};
  if (uname(&u) == 0) {
    f.osName = u.sysname;
    f.release = u.release;
    f.machine = u.machine;
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) f.host = host;
  f.uid = geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(f.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) f.user = found->pw_name;
  return f;
}

namespace {

// Architecture tokens as most tooling spells them.
std::string archToken(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i686") return "ia32";
  if (machine.rfind("arm", 0) == 0) return "arm";
  return machine;
}

std::string platformToken(const std::string& osName) {
  std::string out;
  for (char c : osName) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string renderSystemInfo(const SystemFacts& f, const Config& config) {
  if (f.user.empty())
    throw std::runtime_error("no user database entry for uid " + std::to_string(f.uid));
  std::string out;
  out += "OS: " + f.osName + " " + f.release + " (" + platformToken(f.osName) + "/" + archToken(f.machine) + ")\n";
  out += "Host: " + f.host + "\n";
  out += "User: " + f.user + "\n";
  out += "Server: brisklet " BRISKLET_VERSION " (C++, Boost.Asio)\n";
  out += "Shell: " + config.shell + "\n";
  out += "Allowed root: " + config.root + "\n";
  out += std::string("Access outside root: ") + (config.allowOutsideRoot ? "yes" : "no");
  return out;
}

void registerSystemInfoTool(mcp::ToolRegistry& registry, const Config& config) {
  const std::size_t max = registry.maxOutput();
  registry.add({"system_info", "Environment info",
                "Returns machine details: OS, user, allowed root directory and shell.", {},
                [&config, max](const boost::json::object&) -> boost::asio::awaitable<ToolResult> {
                  co_return ok(renderSystemInfo(readSystemFacts(), config), max);
                }});
}

}  // namespace brisk::tools
