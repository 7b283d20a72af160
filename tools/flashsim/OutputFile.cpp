// Output files: atomic replacement of regular files, in-place writes of FIFOs
// and device nodes, symbolic links followed.
#include "tools/flashsim/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/flashsim/BoardOptions.h"

namespace flashsim {
namespace {

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100444
// shows as "0444".
std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

}  // namespace

// Only the last component is followed by hand; links among the folders are left to the system. The
// result is not normalised: a link /a/x to ../b/y gives /a/../b/y.
std::string ResolveSymbolicLinks(const std::string& what, const std::string& path) {
  std::filesystem::path current(path);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A name that does not exist ends the walk as well, which is how a dangling link yields the
    // file it would create. Other lstat errors are left for the caller to meet when it uses the
    // path.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current.string();
    char buffer[4096];
    const ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) return current.string();
    // readlink adds no terminating zero, so the length has to come from its result.
    const std::filesystem::path link(std::string(buffer, static_cast<size_t>(n)));
    // A relative link counts from the folder that holds it, not from the working directory.
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  throw UsageError(what + ": " + Quoted(path) + ": too many levels of symbolic links");
}

namespace {

// A mode that grants nobody write access is read-only, for root too: root
// could write it, but whoever made it so did not want it changed.
bool ModeGrantsWrite(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

// write may take only part of the data, so the loop goes on with the rest. On failure errno is
// left as write set it, for the caller's message.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Only looks: nothing is opened or created. What it finds (kind, target, mode, owner) is what Open
// acts on later, and since the file system may change in between, Open and Commit still report
// errors of their own.
OutputFile OutputFile::Check(const std::string& what, const std::string& path, bool allow_stdout) {
  OutputFile file;
  file.what_ = what;
  file.path_ = path;
  if (allow_stdout && path == "-") {
    file.kind_ = Kind::kStdout;
    return file;
  }
  if (path.empty()) throw UsageError(what + ": the file name is empty");
  file.target_ = ResolveSymbolicLinks(what, path);
  const std::string shown = Quoted(path);
  struct stat st {};
  if (::stat(file.target_.c_str(), &st) == 0) {
    file.exists_ = true;
    if (S_ISDIR(st.st_mode)) throw UsageError(what + ": " + shown + " is a directory");
    // Returns before the folder checks: a node is written in place, so its folder need not take
    // new files.
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      file.kind_ = Kind::kInPlace;
      if (::access(file.target_.c_str(), W_OK) != 0)
        throw UsageError(what + ": " + shown + " cannot be written (" + std::strerror(errno) +
                         "); it is left as it is");
      return file;
    }
    if (!S_ISREG(st.st_mode))
      throw UsageError(what + ": " + shown + " is neither a file nor a device");
    // Renaming over a file needs write access to its folder only, so without this check a
    // read-only file would be replaced with no error.
    if (!ModeGrantsWrite(st.st_mode) || ::access(file.target_.c_str(), W_OK) != 0)
      throw UsageError(what + ": " + shown + " is read-only (mode " + Octal(st.st_mode) +
                       "); it is left as it is");
    file.mode_ = st.st_mode & 07777u;
    file.uid_ = st.st_uid;
    // ENOENT is simply a new file: exists_ stays false, and Open derives the mode from the umask.
    file.gid_ = st.st_gid;
  } else if (errno != ENOENT) {
    throw UsageError(what + ": " + shown + ": " + std::strerror(errno));
  }
  // A regular file is replaced through a temporary file beside it: its
  // folder must exist and take new files.
  std::filesystem::path folder = std::filesystem::path(file.target_).parent_path();
  // A bare name such as "out.bin" has no parent path; its folder is the working directory.
  if (folder.empty()) folder = ".";
  struct stat folder_st {};
  if (::stat(folder.c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode))
    throw UsageError(what + ": the folder of " + shown + " does not exist");
  if (!ModeGrantsWrite(folder_st.st_mode) || ::access(folder.c_str(), W_OK | X_OK) != 0)
    throw UsageError(what + ": the folder of " + shown + " is read-only; " +
                     (file.exists_ ? "the file is left as it is" : "nothing is written"));
  return file;
}

// The members start from their defaults, so the Abandon inside the assignment finds nothing to
// close or remove.
OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

// Takes over an open descriptor and its temporary file. An output this object had not committed is
// abandoned first.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Abandon();
    what_ = std::move(other.what_);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    kind_ = other.kind_;
    exists_ = other.exists_;
    mode_ = other.mode_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    fd_ = other.fd_;
    temp_ = std::move(other.temp_);
    temp_cleanup_ = std::move(other.temp_cleanup_);
    stdout_ = other.stdout_;
    // Otherwise the source's destructor would close the descriptor and delete the temporary file
    // that now belong to this object. The clear is explicit because a moved-from string has no
    // specified content.
    other.fd_ = -1;
    other.temp_.clear();
  }
  return *this;
}

OutputFile::~OutputFile() { Abandon(); }

// May be called repeatedly: each resource is reset once it is given up. After a successful Commit
// nothing is left to do, so the destructor does not touch the new file. The removal on a signal is
// released only after the unlink, so there is no gap in which the file could be left behind.
void OutputFile::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_cleanup_.Release();
  temp_.clear();
}

bool OutputFile::Open(std::ostream* stdout_stream, std::string& error) {
  const std::string shown = what_ + ": " + Quoted(path_);
  switch (kind_) {
    case Kind::kStdout:
      stdout_ = stdout_stream;
      if (stdout_ == nullptr) {
        error = what_ + ": no standard output";
        return false;
      }
      return true;
    case Kind::kInPlace:
      // Without O_CREAT, a node that has vanished since Check is an error instead of becoming a
      // regular file. Opening a FIFO waits for a reader.
      fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) {
        error = shown + " cannot be opened: " + std::strerror(errno);
        return false;
      }
      return true;
    case Kind::kReplace: {
      const std::filesystem::path target(target_);
      std::filesystem::path folder = target.parent_path();
      // In the target's own folder, because rename cannot cross file systems: /d/a.bin gets
      // /d/.a.bin.flashsim-XXXXXX, where mkstemp fills in the X's in place.
      std::string name = (folder.empty() ? std::filesystem::path(".") : folder) /
                         ("." + target.filename().string() + ".flashsim-XXXXXX");
      {
        // Created and registered for removal with no signal in between.
        SignalsHeld held;
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) {
          error = shown + ": cannot create a temporary file beside it: " + std::strerror(errno);
          return false;
        }
        temp_ = name;
        temp_cleanup_ = CleanupOnSignal(temp_);
      }
      // A new file gets the mode the user's umask gives new files.
      mode_t mode = mode_;
      if (!exists_) {
        // The umask can be read only by setting it, so it is put back at once. With 022 a new file
        // gets 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
      }
      // mkstemp creates the file with mode 0600, which the rename would otherwise carry over to
      // the target.
      if (::fchmod(fd_, mode) != 0) {
        error = shown + ": cannot set the mode: " + std::strerror(errno);
        Abandon();
        return false;
      }
      // Keeping the owner is best effort: only root may give a file away.
      if (exists_ && ::geteuid() == 0) (void)!::fchown(fd_, uid_, gid_);
      return true;
    }
  }
  return false;
}

bool OutputFile::Write(std::span<const uint8_t> bytes, std::string& error) {
  if (kind_ == Kind::kStdout) {
    // Needs an Open that succeeded: that is where stdout_ is set.
    stdout_->write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    return true;
  }
  if (fd_ < 0) {
    error = what_ + ": " + Quoted(path_) + " is not open";
    return false;
  }
  if (!WriteAll(fd_, bytes.data(), bytes.size())) {
    error = what_ + ": cannot write " + Quoted(path_) + ": " + std::strerror(errno) +
            (kind_ == Kind::kReplace ? "; the file is left as it was" : "");
    // The descriptor is gone after this, so a later Write or Commit fails as "not open" and cannot
    // put a partial file in place.
    Abandon();
    return false;
  }
  return true;
}

bool OutputFile::Commit(std::string& error) {
  const std::string shown = what_ + ": " + Quoted(path_);
  if (kind_ == Kind::kStdout) {
    stdout_->flush();
    return true;
  }
  if (fd_ < 0) {
    error = shown + " is not open";
    return false;
  }
  if (kind_ == Kind::kInPlace) {
    // A write error may show only at close. fd_ is reset either way, so that Abandon does not
    // close the same number again.
    const int result = ::close(fd_);
    fd_ = -1;
    if (result != 0) {
      error = shown + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // The data reach the disk before the rename makes them the file's, so that
  // even a crash of the machine leaves the old file or the new one.
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    error = "cannot write " + shown + ": " + std::strerror(errno) + "; the file is left as it was";
    Abandon();
    return false;
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    error =
        "cannot replace " + shown + ": " + std::strerror(errno) + "; the file is left as it was";
    Abandon();
    return false;
  }
  // The temporary name no longer exists; forgetting it keeps the destructor and the signal cleanup
  // from removing anything.
  temp_cleanup_.Release();
  temp_.clear();
  std::filesystem::path folder = std::filesystem::path(target_).parent_path();
  // Syncing the folder makes the rename itself last through a crash. Its failure is not reported,
  // since the target already has its new content.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool OutputFile::WriteWhole(std::span<const uint8_t> bytes, std::ostream* stdout_stream,
                            std::string& error) {
  // Stops at the first step that fails, and that step sets `error`.
  return Open(stdout_stream, error) && Write(bytes, error) && Commit(error);
}

}  // namespace flashsim
