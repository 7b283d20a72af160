// Files flashsim writes (--image, --out, --wire-log), written the way a user
// of a command-line tool expects:
//   - a regular file (or a new one) is replaced atomically: the data go to a
//     temporary file in the same folder, which is renamed over the target
//     once complete, with the target's mode kept. A run killed at any moment
//     leaves either the old file or the new one, whole;
//   - a symbolic link is followed, and its target is the file replaced;
//   - a FIFO or a device node is opened and written in place, never renamed
//     over (a rename would replace /dev/full with a regular file);
//   - "-" (where allowed) is standard output. A failed write to it is not
//     reported here: the stream keeps the error, and the tool checks it once,
//     after its last write (RunFlashsim), so that it is reported once.
// Check() refuses, before any operation runs, a target that cannot be
// written: a read-only file, a missing or read-only folder, a folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <span>
#include <string>

#include "tools/flashsim/SignalCleanup.h"

namespace flashsim {

// Follows symbolic links to the path that would change; a dangling link names
// the file it would create. Throws UsageError (naming `what`) on a loop.
std::string ResolveSymbolicLinks(const std::string& what, const std::string& path);

class OutputFile {
 public:
  enum class Kind : uint8_t { kReplace, kInPlace, kStdout };

  // Checks that `path` can be written; throws UsageError (naming `what`,
  // e.g. "--image") when it cannot. "-" is standard output when
  // `allow_stdout`, otherwise a file of that name.
  static OutputFile Check(const std::string& what, const std::string& path, bool allow_stdout);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file of an output never committed.
  ~OutputFile();

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // The file that changes: `path` with symbolic links followed.
  [[nodiscard]] const std::string& target() const { return target_; }

  // Opens the output: the temporary file, the node in place, or standard
  // output (through `stdout_stream`). False, with `error` set, on failure.
  bool Open(std::ostream* stdout_stream, std::string& error);
  // Appends bytes; false (and the output is abandoned) on a write error.
  bool Write(std::span<const uint8_t> bytes, std::string& error);
  bool Write(std::string_view text, std::string& error) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error);
  }
  // Completes the output: syncs and renames the temporary file over the
  // target with its mode, or closes the node.
  bool Commit(std::string& error);

  // Open, Write and Commit in one; `error` names the file.
  bool WriteWhole(std::span<const uint8_t> bytes, std::ostream* stdout_stream, std::string& error);

 private:
  void Abandon();

  std::string what_;
  std::string path_;    // as the user gave it
  std::string target_;  // symbolic links resolved: the file that changes
  Kind kind_ = Kind::kReplace;
  bool exists_ = false;
  unsigned mode_ = 0;  // permission bits the replaced file keeps
  unsigned uid_ = 0;
  unsigned gid_ = 0;
  int fd_ = -1;
  std::string temp_;              // the temporary file while open
  CleanupOnSignal temp_cleanup_;  // removes temp_ when a signal ends the run
  std::ostream* stdout_ = nullptr;
};

}  // namespace flashsim
