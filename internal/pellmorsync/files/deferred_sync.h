#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/seams.h"

namespace pellmorsync::detail {

// A tree whose files are flushed once, as a whole, after a run of writes:
// while a scope is open on this thread, the file and directory flushes of
// the sync's file steps at or below its root are skipped. Whoever opens a
// scope must flush the whole tree before anything outside it relies on
// what was written, and must be able to tell a tree left unflushed by a
// power loss from a good one (an agent generation's stage is checked
// against its checkpoints before it is resumed, and flushed whole before
// it is sealed). A scope with an empty root lifts an outer one.
class deferredTreeSync {
 public:
  explicit deferredTreeSync(const std::string& root);
  ~deferredTreeSync();
  deferredTreeSync(const deferredTreeSync&) = delete;
  deferredTreeSync& operator=(const deferredTreeSync&) = delete;

 private:
  std::string root_, realRoot_;
  const deferredTreeSync* outer_;
  friend bool flushDeferredFor(std::string_view path);
};

// Whether a flush of path is left to the open scope's flush of its tree.
bool flushDeferredFor(std::string_view path);

// Flushes an open file or directory (pellmorsync::Fsync), unless it lies
// in the tree of an open scope.
base::Error flushFile(int fd);

// Called in place of each flush left to a scope (a test counts the steps
// of a writer here too).
extern base::Seam<void()> deferredFlushSkipped;

}  // namespace pellmorsync::detail
