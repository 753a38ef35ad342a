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

constexpr const char* kServerLine = "brisklet " BRISKLET_VERSION " (C++, Boost.Asio)";

void requireUser(const SystemFacts& f) {
  if (f.user.empty()) throw std::runtime_error("no user database entry for uid " + std::to_string(f.uid));
}

}  // namespace

std::string renderSystemInfo(const SystemFacts& f, const Config& config) {
  requireUser(f);
  std::string out;
  out += "OS: " + f.osName + " " + f.release + " (" + platformToken(f.osName) + "/" + archToken(f.machine) + ")\n";
  out += "Host: " + f.host + "\n";
  out += "User: " + f.user + "\n";
  out += std::string("Server: ") + kServerLine + "\n";
  out += "Shell: " + config.shell + "\n";
  out += "Allowed root: " + config.root + "\n";
  out += std::string("Access outside root: ") + (config.allowOutsideRoot ? "yes" : "no");
  return out;
}

boost::json::object systemInfoRecord(const SystemFacts& f, const Config& config) {
  requireUser(f);
  return boost::json::object{{"os", f.osName},
                             {"release", f.release},
                             {"platform", platformToken(f.osName)},
                             {"arch", archToken(f.machine)},
                             {"host", f.host},
                             {"user", f.user},
                             {"server", kServerLine},
                             {"shell", config.shell},
                             {"allowed_root", config.root},
                             {"access_outside_root", config.allowOutsideRoot}};
}

void registerSystemInfoTool(mcp::ToolRegistry& registry, const Config& config) {
  const std::size_t max = registry.maxOutput();
  using mcp::Field;
  using mcp::FieldType;
  auto text = [](const char* name, const char* description) {
    return Field{.name = name, .type = FieldType::Text, .required = true, .description = description};
  };
  std::vector<Field> output{
      text("os", "The operating system's name as the kernel reports it"),
      text("release", "The kernel release"),
      text("platform", "The platform's short lower-case name"),
      text("arch", "The processor architecture"),
      text("host", "The machine's host name"),
      text("user", "The account the server and its commands run as"),
      text("server", "The software serving these tools and its version"),
      text("shell", "The shell that bash and job_start run commands in"),
      text("allowed_root", "The folder that paths are confined to"),
      Field{.name = "access_outside_root", .type = FieldType::Boolean, .required = true,
            .description = "Whether paths may lie outside the allowed root"}};
  registry.add({"system_info", "Environment info",
                "Returns machine details: OS, user, allowed root directory and shell.", {},
                [&config, max](const boost::json::object&) -> boost::asio::awaitable<ToolResult> {
                  const SystemFacts facts = readSystemFacts();
                  ToolResult result = ok(renderSystemInfo(facts, config), max);
                  result.structured = systemInfoRecord(facts, config);
                  co_return result;
                },
                // Reports facts about the machine and changes nothing.
                mcp::ToolHints{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false},
                std::move(output)});
}

}  // namespace brisk::tools
