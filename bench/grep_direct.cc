// Runs the grep and glob tools' search code in-process, without the MCP
// endpoint, so bench/search can tell the cost of the search itself from the
// cost of HTTP, JSON and the worker pool. Prints what the tool would return,
// one hit per line, so its output can be counted and compared with rg's.
//
//   grep_direct grep BASE PATTERN [-i] [-m MAX_RESULTS] [-g NAME_GLOB] [-j THREADS]
//   grep_direct glob BASE PATTERN
//
// THREADS 0 (the default) is the tool's own choice: one per CPU.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/paths.h"
#include "search/file_search.h"

namespace {

int usage() {
  std::fputs(
      "usage: grep_direct grep BASE PATTERN [-i] [-m MAX_RESULTS] [-g NAME_GLOB] [-j THREADS]\n"
      "       grep_direct glob BASE PATTERN\n",
      stderr);
  return 2;
}

void print(const std::vector<std::string>& lines) {
  // One big write: stdio's small buffer would add syscalls that the tool
  // (which returns one string) does not make.
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string mode = argv[1];
  try {
    // The tools always get an absolute, normalised base from the root check.
    std::string base = brisk::paths::absoluteNormal(argv[2], brisk::paths::currentDirectory());
    if (mode == "glob") {
      if (argc != 4) return usage();
      print(brisk::search::findFiles(argv[3], base, std::nullopt));
      return 0;
    }
    if (mode != "grep") return usage();
    brisk::search::GrepRequest req;
    req.base = base;
    req.pattern = argv[3];
    for (int i = 4; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "-i") {
        req.ignoreCase = true;
      } else if (a == "-m" && i + 1 < argc) {
        req.maxResults = std::strtoul(argv[++i], nullptr, 10);
      } else if (a == "-g" && i + 1 < argc) {
        req.nameGlob = argv[++i];
      } else if (a == "-j" && i + 1 < argc) {
        req.threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      } else {
        return usage();
      }
    }
    print(brisk::search::grepTree(req));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "grep_direct: %s\n", e.what());
    return 1;
  }
  return 0;
}
