// An exclusive lock on a file a run reads and writes back (--image), held from
// before the file is read until after it is written back, so that two runs on
// one file never both read the old contents and the later write-back loses the
// earlier run's changes.
//
// The lock is taken on a lock file beside the file, not on the file itself:
// the file is replaced by a rename when it is written back (OutputFile), so a
// lock on its inode would stay with the old inode, and a run that opened the
// path after the rename would lock the new inode and run alongside the first.
// The lock file is never replaced. Its holder removes it before letting go; a
// run that was waiting on it then holds a lock on a removed inode, so after
// every lock it checks that the name still leads to the inode it locked and
// starts over when it does not. Every run thus serialises on whatever inode
// the name holds, and no lock file stays behind once the runs are done.
//
// The lock file is named ".NAME.flashsim-lock" in the file's folder, NAME the
// file's name after symbolic links are followed (every path to the file takes
// the same lock). It is registered for removal on a signal (SignalCleanup).
#pragma once

#include <string>

#include "tools/flashsim/SignalCleanup.h"

namespace flashsim {

class FileLock {
 public:
  // Locks `path` (a regular file, or one about to be created), waiting up to
  // `timeout_ms` for another holder. Throws UsageError naming `what` and the
  // file when the wait runs out or the lock file cannot be made.
  static FileLock Acquire(const std::string& what, const std::string& path, long timeout_ms);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Removes the lock file, then lets go of the lock.
  ~FileLock();

  // The lock file's path ("" when nothing is held).
  [[nodiscard]] const std::string& lock_path() const { return lock_path_; }

 private:
  void Release();

  std::string lock_path_;
  int fd_ = -1;
  CleanupOnSignal cleanup_;
};

// The lock file's path for `path` (links followed).
std::string LockPathFor(const std::string& path);

}  // namespace flashsim
