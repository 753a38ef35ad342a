#include "http/capacity.h"

#include <sys/resource.h>

#include <algorithm>

namespace brisk::http {

std::size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(1) << 20;
  return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t connectionBound(std::size_t descriptors, std::size_t wanted) {
  if (wanted == 0) wanted = kMaxConnectionsByMemory;
  std::size_t reserve = std::max<std::size_t>(64, descriptors / 4);
  std::size_t fit = descriptors > reserve + 16 ? descriptors - reserve : 16;  // a starved process still serves a few
  return std::min(fit, wanted);
}

}  // namespace brisk::http
