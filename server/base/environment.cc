#include "base/environment.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace brisk {

void eraseFromEnvironment(const char* name) {
  const std::size_t nameLength = std::strlen(name);
  auto matches = [&](const char* entry) {
    return std::strncmp(entry, name, nameLength) == 0 && entry[nameLength] == '=';
  };

  // The strings the program started with sit back to back in one block;
  // note where it ends before anything is changed.
  char* blockEnd = nullptr;
  for (char** e = environ; e && *e; ++e) {
    char* end = *e + std::strlen(*e) + 1;
    if (end > blockEnd) blockEnd = end;
  }
  std::vector<char*> doomed;
  for (char** e = environ; e && *e; ++e)
    if (matches(*e)) doomed.push_back(*e);

  ::unsetenv(name);

  // Close each gap by moving the later strings down over it, then fix the
  // pointers of the entries that moved. Later entries first, so earlier
  // addresses stay valid.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
    char* entry = *it;
    std::size_t length = std::strlen(entry) + 1;
    char* next = entry + length;
    if (next > blockEnd) {  // not in the block (set later by the program)
      std::memset(entry, 0, length - 1);
      continue;
    }
    std::memmove(entry, next, static_cast<std::size_t>(blockEnd - next));
    std::memset(blockEnd - length, 0, length);
    for (char** e = environ; e && *e; ++e)
      if (*e >= next && *e < blockEnd) *e -= length;
    blockEnd -= length;
  }
}

}  // namespace brisk
