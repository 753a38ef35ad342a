// What one request changed in the gate state, with how to take each change
// back. A handler's changes are answered only once the state folder holds
// them; a save that fails, or a handler that throws, takes back that
// request's changes and no one else's.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace brisk::oauth {

class ChangeSet {
 public:
  ChangeSet() = default;
  ChangeSet(const ChangeSet&) = delete;
  ChangeSet& operator=(const ChangeSet&) = delete;

  // A change to what the state folder keeps, and its undo.
  void kept(std::function<void()> undo) {
    undos_.push_back(std::move(undo));
    needsSave_ = true;
  }
  // A change to memory alone (a code used up): taken back with the rest,
  // but nothing to save.
  void inMemory(std::function<void()> undo) { undos_.push_back(std::move(undo)); }
  // A change that is saved like the others but never taken back (a
  // revocation: memory may run ahead of the disk only in the safe direction).
  void lasting() { needsSave_ = true; }

  bool needsSave() const { return needsSave_; }

  // Takes every recorded change back, the latest first.
  void undo() {
    for (auto it = undos_.rbegin(); it != undos_.rend(); ++it) (*it)();
    forget();
  }
  // The changes stand (saved, or nothing to save).
  void forget() {
    undos_.clear();
    needsSave_ = false;
  }

 private:
  std::vector<std::function<void()>> undos_;
  bool needsSave_ = false;
};

}  // namespace brisk::oauth
