#include "search/file_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "search/glob.h"
#include "search/literal_search.h"
#include "search/regex.h"
#include "search/walk.h"

namespace brisk::search {

std::vector<std::string> findFiles(const std::string& pattern, const std::string& base,
                                   const std::optional<std::string>& realRoot, const std::atomic<bool>* cancelled) {
  auto stopped = [cancelled] { return cancelled && cancelled->load(std::memory_order_relaxed); };
  struct Found {
    std::string path;
    double mtimeMs;
  };
  std::vector<Found> kept;
  glob::expand(
      pattern, base,
      [&](const std::string& match) {
        std::string abs = paths::absoluteNormal(match, base);
        // Only the first component below the base is checked for ignored names.
        if (paths::isInside(abs, base) && abs.size() > base.size()) {
          std::string_view rel = std::string_view(abs).substr(base == "/" ? 1 : base.size() + 1);
          if (isIgnoredDir(rel.substr(0, rel.find('/')))) return true;
        }
        if (realRoot && !paths::isInside(paths::realPathAllowingMissing(abs), *realRoot)) return true;
        struct stat st {};
        if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
        double ms = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
        kept.push_back({std::move(abs), ms});
        return kept.size() < kMaxGlobResults && !stopped();
      },
      // Once stopped, every folder is passed over, which ends the walk.
      [stopped](std::string_view name) { return isIgnoredDir(name) || stopped(); });
  std::stable_sort(kept.begin(), kept.end(), [](const Found& a, const Found& b) { return a.mtimeMs > b.mtimeMs; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& f : kept) out.push_back(std::move(f.path));
  return out;
}

std::string nameFilterExpression(std::string_view glob) {
  std::string out = "^";
  for (char c : glob) {
    switch (c) {
      case '.': case '+': case '^': case '$': case '{': case '}': case '(': case ')':
      case '|': case '[': case ']': case '\\':
        out += '\\';
        out += c;
        break;
      case '*': out += ".*"; break;
      case '?': out += '.'; break;
      default: out += c;
    }
  }
  out += '$';
  return out;
}

namespace {

// memchr skips ahead many bytes at a time where a byte loop would not; the
// vector loop counts a block of line feeds in a few instructions.
std::size_t countLineFeeds(std::string_view s) {
  std::size_t n = 0, i = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    n += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))));
  }
#endif
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

// Searches one file's bytes line by line, into a list of hits; returns
// false once the limit is reached.
class FileSearcher {
 public:
  FileSearcher(const regex::Regex& rx, const LiteralSearcher& prefilter) : rx_(rx), prefilter_(prefilter) {}

  bool search(const std::string& file, std::string_view data, std::size_t limit, std::vector<std::string>& hits) {
    hits_ = &hits;
    limit_ = limit;
    if (!prefilter_.usable()) return scanAll(file, data);
    return scanCandidates(file, data);
  }

  // The whole file in one buffer of its own, reused from file to file;
  // nothing when it cannot be read, is no longer a regular file, is too
  // large or holds a NUL (binary). Opened by name in its folder, never
  // through a link.
  std::optional<std::string_view> load(const WalkFile& file) {
    int fd = ::openat(file.dir->fd(), file.name(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;  // unreadable, vanished or replaced by a link: passed over silently
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxGrepFileBytes)
      return std::nullopt;
    std::size_t size = static_cast<std::size_t>(st.st_size);
    if (size > capacity_) {
      // Grown but never cleared: filling it with zeros before each read
      // would cost as much as the search.
      capacity_ = std::max(size, capacity_ * 2);
      buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, buffer_.get() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;  // shrunk while being read: search what is there
      got += static_cast<std::size_t>(n);
    }
    // An empty file still holds one (empty) line to test.
    std::string_view data = got ? std::string_view(buffer_.get(), got) : std::string_view("", 0);
    if (std::memchr(data.data(), '\0', data.size())) return std::nullopt;
    return data;
  }

 private:
  bool scanAll(const std::string& file, std::string_view data) {
    std::size_t number = 0, pos = 0;
    for (;;) {
      ++number;
      const char* nl = static_cast<const char*>(std::memchr(data.data() + pos, '\n', data.size() - pos));
      std::size_t end = nl ? static_cast<std::size_t>(nl - data.data()) : data.size();
      if (!test(file, number, data.substr(pos, end - pos), nl != nullptr)) return false;
      if (!nl) return true;
      pos = end + 1;
    }
  }

  // Only lines holding one of the needles can match: find them over the
  // whole buffer and count line feeds in between.
  bool scanCandidates(const std::string& file, std::string_view data) {
    std::size_t number = 1, counted = 0, from = 0;
    while (from < data.size()) {
      std::size_t at = prefilter_.find(data, from);
      if (at == std::string_view::npos) return true;
      // from is always a line start, so the line begins at or after it.
      std::size_t lineStart = at;
      while (lineStart > from && data[lineStart - 1] != '\n') --lineStart;
      number += countLineFeeds(data.substr(counted, lineStart - counted));
      counted = lineStart;
      const char* nl = static_cast<const char*>(std::memchr(data.data() + at, '\n', data.size() - at));
      std::size_t end = nl ? static_cast<std::size_t>(nl - data.data()) : data.size();
      if (!test(file, number, data.substr(lineStart, end - lineStart), nl != nullptr)) return false;
      if (!nl) return true;
      from = end + 1;
    }
    return true;
  }

  bool test(const std::string& file, std::size_t number, std::string_view line, bool terminated) {
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only lines that are tested are checked, not whole files.
    std::string decoded;
    if (!text::isValidUtf8(line)) {
      decoded = text::decodeUtf8(line);
      line = decoded;
    }
    if (!rx_.search(line, scratch_)) return true;
    std::string hit = file;
    hit += ':';
    hit += std::to_string(number);
    hit += ": ";
    hit += text::utf16Prefix(text::trim(line), kMaxHitChars);
    hits_->push_back(std::move(hit));
    return hits_->size() < limit_;
  }

  const regex::Regex& rx_;
  const LiteralSearcher& prefilter_;
  std::size_t limit_ = 0;
  std::vector<std::string>* hits_ = nullptr;
  regex::Scratch scratch_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

// The files of one search, handed out in walk order to several threads;
// their hits are put back together in that order. The walking thread hands
// out files in small batches and searches too once enough wait, so the
// walk never runs far ahead of the search.
class ParallelScan {
 public:
  ParallelScan(const GrepRequest& req, const regex::Regex& rx, const LiteralSearcher& prefilter)
      : req_(req), rx_(rx), prefilter_(prefilter) {}

  std::vector<std::string> run(Walk& walk, const std::function<bool(const std::string&)>& wanted, unsigned threads) {
    std::vector<std::thread> helpers;
    FileSearcher own(rx_, prefilter_);
    std::vector<WalkFile> batch;
    auto handOut = [&] {
      if (batch.empty()) return;
      std::lock_guard lock(mu_);
      for (auto& f : batch) {
        queue_.push_back({next_++, std::move(f)});
        slots_.emplace_back();
      }
      batch.clear();
      work_.notify_all();
    };
    try {
      while (!stopping()) {
        auto file = walk.nextFile();
        if (!file) break;
        if (!wanted(file->path)) continue;
        batch.push_back(std::move(*file));
        if (batch.size() < kBatch) continue;
        handOut();
        // Helpers start once there is more than one batch of work.
        if (helpers.size() + 1 < threads && next_ > kBatch)
          while (helpers.size() + 1 < threads) helpers.emplace_back([this] { helperLoop(); });
        // Enough is waiting: search rather than walk further.
        while (backlog() > kBacklog && takeOne(own)) mergeReady();
        mergeReady();
      }
      handOut();
      while (takeOne(own)) mergeReady();
    } catch (...) {
      stopAll();
      for (auto& t : helpers) t.join();
      throw;
    }
    {
      std::unique_lock lock(mu_);
      walkDone_ = true;
      work_.notify_all();
      done_.wait(lock, [&] { return busy_ == 0; });
    }
    // The queue is empty (or the search stopped): the helpers leave.
    for (auto& t : helpers) t.join();
    mergeReady();
    return std::move(hits_);
  }

 private:
  // Small, so that a search whose answer fills early (a common word) reads
  // few files past the point where it could stop.
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kBacklog = 48;

  struct Item {
    std::size_t seq;
    WalkFile file;
  };
  struct Slot {
    bool done = false;
    std::vector<std::string> hits;
    std::exception_ptr error;
  };

  bool stopping() const {
    return stop_.load(std::memory_order_relaxed) ||
           (req_.cancelled && req_.cancelled->load(std::memory_order_relaxed));
  }
  void stopAll() {
    std::lock_guard lock(mu_);
    stop_ = true;
    walkDone_ = true;
    work_.notify_all();
  }
  std::size_t backlog() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Searches the next waiting file; false when none waits.
  bool takeOne(FileSearcher& searcher) {
    Item item;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || stopping()) return false;
      item = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    searchItem(searcher, item);
    return true;
  }

  void searchItem(FileSearcher& searcher, const Item& item) {
    Slot result;
    try {
      if (auto data = searcher.load(item.file)) searcher.search(item.file.path, *data, req_.maxResults, result.hits);
    } catch (...) {
      result.error = std::current_exception();
    }
    result.done = true;
    std::lock_guard lock(mu_);
    slots_[item.seq - base_] = std::move(result);
    --busy_;
    done_.notify_all();
  }

  void helperLoop() {
    FileSearcher searcher(rx_, prefilter_);
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !queue_.empty() || walkDone_ || stopping(); });
        if (stopping() || queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
      }
      searchItem(searcher, item);
    }
  }

  // Moves the finished files at the front into the answer, in walk order;
  // stops everything once the answer is full. A file's error surfaces only
  // when the answer reaches that file, as in a search on one thread.
  void mergeReady() {
    std::lock_guard lock(mu_);
    while (!slots_.empty() && slots_.front().done && !stop_) {
      Slot slot = std::move(slots_.front());
      slots_.pop_front();
      ++base_;
      // The hits found before an error come first: a search on one
      // thread that fills its answer with them never meets the error.
      for (auto& h : slot.hits) {
        hits_.push_back(std::move(h));
        if (hits_.size() >= req_.maxResults) break;
      }
      if (hits_.size() >= req_.maxResults || slot.error) {
        stop_ = true;
        work_.notify_all();
        if (hits_.size() < req_.maxResults) std::rethrow_exception(slot.error);
      }
    }
  }

  const GrepRequest& req_;
  const regex::Regex& rx_;
  const LiteralSearcher& prefilter_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Item> queue_;
  std::deque<Slot> slots_;  // from sequence number base_ on
  std::size_t base_ = 0, next_ = 0, busy_ = 0;
  bool walkDone_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::string> hits_;
};

}  // namespace

unsigned defaultGrepThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

std::vector<std::string> grepTree(const GrepRequest& req) {
  regex::Regex rx = regex::Regex::compile(req.pattern, req.ignoreCase);
  std::optional<regex::Regex> nameFilter;
  if (!req.nameGlob.empty()) nameFilter = regex::Regex::compile(nameFilterExpression(req.nameGlob), true);
  regex::Scratch nameScratch;
  auto wanted = [&](const std::string& file) {
    if (!nameFilter) return true;
    std::string_view name = std::string_view(file).substr(file.rfind('/') + 1);
    return nameFilter->search(text::decodeUtf8(name), nameScratch);
  };

  if (req.maxResults == 0) return {};
  const LiteralSearcher prefilter(rx.prefilter());
  Walk walk(req.base);
  const unsigned threads = req.threads ? req.threads : defaultGrepThreads();
  if (threads > 1) return ParallelScan(req, rx, prefilter).run(walk, wanted, threads);

  std::vector<std::string> hits;
  FileSearcher searcher(rx, prefilter);
  while (auto file = walk.nextFile()) {
    if (req.cancelled && req.cancelled->load(std::memory_order_relaxed)) break;
    if (!wanted(file->path)) continue;
    auto data = searcher.load(*file);
    if (data && !searcher.search(file->path, *data, req.maxResults, hits)) break;
  }
  return hits;
}

}  // namespace brisk::search
