// The lock file beside a file a run writes back.
#include "tools/flashsim/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tools/flashsim/BoardOptions.h"
#include "tools/flashsim/OutputFile.h"

namespace flashsim {
namespace {

std::string Seconds(long ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace

std::string LockPathFor(const std::string& path) {
  const std::filesystem::path target(ResolveSymbolicLinks("--image", path));
  const std::filesystem::path folder = target.parent_path();
  return ((folder.empty() ? std::filesystem::path(".") : folder) /
          ("." + target.filename().string() + ".flashsim-lock"))
      .string();
}

FileLock FileLock::Acquire(const std::string& what, const std::string& path, long timeout_ms) {
  FileLock lock;
  const std::string lock_path = LockPathFor(path);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0L, timeout_ms));
  for (;;) {
    int fd = -1;
    {
      // Created and registered with no signal in between.
      SignalsHeld held;
      fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0)
        throw UsageError(what + ": cannot make the lock file " + Quoted(lock_path) + ": " +
                         std::strerror(errno));
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Locked; the name must still lead to this inode, or its holder
        // removed it while we waited and the lock excludes nobody.
        struct stat opened {
        }, named{};
        if (::fstat(fd, &opened) == 0 && ::stat(lock_path.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
          lock.lock_path_ = lock_path;
          lock.fd_ = fd;
          lock.cleanup_ = CleanupOnSignal(lock_path);
          return lock;
        }
        ::close(fd);
        continue;
      }
    }
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK && error != EINTR)
      throw UsageError(what + ": cannot lock " + Quoted(lock_path) + ": " + std::strerror(error));
    if (std::chrono::steady_clock::now() >= deadline)
      throw UsageError(what + ": " + Quoted(path) + " is in use by another run (its lock " +
                       Quoted(lock_path) + " was still held after " + Seconds(timeout_ms) +
                       " s); nothing was run");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FileLock::FileLock(FileLock&& other) noexcept { *this = std::move(other); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    lock_path_ = std::move(other.lock_path_);
    fd_ = other.fd_;
    cleanup_ = std::move(other.cleanup_);
    other.fd_ = -1;
    other.lock_path_.clear();
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ < 0) return;
  // Removed while still held: a run waiting on this inode then finds the name
  // gone and starts over on a new lock file.
  ::unlink(lock_path_.c_str());
  cleanup_.Release();
  ::close(fd_);
  fd_ = -1;
  lock_path_.clear();
}

}  // namespace flashsim
