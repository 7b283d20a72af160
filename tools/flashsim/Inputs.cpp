// Checking and reading a device command's inputs before its run.
#include "tools/flashsim/Inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "tools/flashsim/ModuleCalls.h"
#include "tools/flashsim/Report.h"
#include "tools/flashsim/SameFile.h"

namespace flashsim {
namespace {

constexpr uint64_t k4GiB = 1ull << 32;

// Reads an existing --image: at most one byte more than the part holds. It
// must still be a regular file when it is opened (it was checked before the
// lock; a FIFO put in its place would block the open for ever).
//
// The buffer holds the part's bytes and no more: it becomes the part's array,
// and a byte past them would page in memory (a whole page more, which the
// tool's allocator makes present with the rest) that the run never needs. The
// byte that tells a longer file is read on its own.
std::vector<uint8_t> ReadImage(const std::string& path, uint32_t part_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw UsageError("--image: cannot open " + Quoted(path) + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw UsageError("--image: " + Quoted(path) + " is not a regular file");
  }
  std::vector<uint8_t> data(part_size);
  uint8_t past_end = 0;
  const size_t most = size_t{part_size} + 1;
  size_t got = 0;
  while (got < most) {
    uint8_t* into = got < data.size() ? data.data() + got : &past_end;
    const size_t room = got < data.size() ? data.size() - got : 1;
    const ssize_t n = ::read(fd, into, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw UsageError("--image: cannot read " + Quoted(path) + ": " + std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > data.size()) data.push_back(past_end);  // refused by the caller, by its size
  data.resize(got);
  return data;
}

// Reads standard input to its end, or to one byte more than `limit` (a FILE
// larger than the part is refused without reading all of it).
std::vector<uint8_t> ReadStandardInput(uint32_t limit) {
  std::vector<uint8_t> data;
  const size_t most = size_t{limit} + 1;
  // Room for all of it at once: the pages are touched only as bytes arrive,
  // and the vector never grows by copying what it holds.
  data.reserve(most);
  constexpr size_t kPiece = 1 << 16;
  while (data.size() < most) {
    const size_t at = data.size();
    data.resize(std::min(most, at + kPiece));
    const ssize_t n = ::read(STDIN_FILENO, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) {
      data.resize(at);
      continue;
    }
    if (n < 0)
      throw UsageError(std::string("FILE: cannot read standard input: ") + std::strerror(errno));
    data.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return data;
}

// What a file of `mode` is, for a refusal.
const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// --state: refused as --image is when it is no regular file, locked after
// --image (every run takes the two locks in one order), then read. A command
// that only looks makes no file of a missing one.
void PrepareState(const Command& command, const CommandLine& line, Prepared& prepared) {
  const std::string& path = *line.board.state;
  if (path == "-")
    throw UsageError("--state: '-' cannot be standard input and output at once; name a file");
  struct stat st {};
  const std::string target = ResolveSymbolicLinks("--state", path);
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode))
    throw UsageError("--state: " + Quoted(path) + " is " +
                     (S_ISDIR(st.st_mode) ? "a directory" : FileKind(st.st_mode)) +
                     "; the part's state must be a regular file (or a new one)");
  if (exists || command.changes_part)
    prepared.state_out = OutputFile::Check("--state", path, false);
  if (prepared.state_out) {
    prepared.state_lock = FileLock::Acquire("--state", path, line.board.lock_timeout_ms);
    exists = ::stat(prepared.state_out->target().c_str(), &st) == 0;
  }
  if (exists) {
    prepared.state = ReadStateFile(path);
    CheckOptionsAgainstState(line.board, *prepared.state, path);
    prepared.state_loaded = true;
    return;
  }
  prepared.state = StateFromOptions(line.board, prepared.chip);
  if (!prepared.state_out)
    prepared.warnings.push_back("--state " + Quoted(path) +
                                " does not exist: the part starts from the options, and no file "
                                "is made ('" +
                                line.command + "' only looks at the part)");
}

}  // namespace

Prepared Prepare(const Command& command, const CommandLine& line) {
  ValidateBoardOptions(line.board);
  if (command.operates) RequireDeviceRecord(line.board, command.name);
  Prepared prepared;
  prepared.chip = ResolveChip(line.board);
  prepared.setup_variable = MakeSetupVariable(line.board);
  const bool quiet = line.board.quiet;
  const bool json = line.board.json && !quiet;
  if (line.out_file) prepared.out_file = OutputFile::Check("--out", *line.out_file, true);
  if (line.board.wire_log_file)
    prepared.wire_log = OutputFile::Check("--wire-log", *line.board.wire_log_file, true);
  if (line.board.vcd) prepared.vcd = OutputFile::Check("--vcd", *line.board.vcd, true);

  // Standard output carries one thing: one output, or the JSON report. The
  // text report steps aside to standard error for an output on it.
  std::vector<std::string> on_stdout;
  for (const auto& [name, file] :
       {std::pair{"--out", &prepared.out_file}, std::pair{"--wire-log", &prepared.wire_log},
        std::pair{"--vcd", &prepared.vcd}})
    if (*file && (*file)->kind() == OutputFile::Kind::kStdout) on_stdout.push_back(name);
  if (on_stdout.size() > 1)
    throw UsageError(on_stdout[0] + " - and " + on_stdout[1] +
                     " -: standard output takes one output; name a file for the other");
  if (json && !on_stdout.empty())
    throw UsageError(on_stdout[0] +
                     " -: standard output carries the JSON report; name a file, or add --quiet");

  bool image_exists = false;
  if (line.board.image) {
    const std::string& path = *line.board.image;
    if (path == "-")
      throw UsageError(
          "--image: '-' cannot be standard input and output at once; name a file "
          "(./- for a file called -)");
    struct stat st {};
    const std::string target = ResolveSymbolicLinks("--image", path);
    image_exists = ::stat(target.c_str(), &st) == 0;
    if (image_exists && S_ISDIR(st.st_mode))
      throw UsageError("--image: " + Quoted(path) + " is a directory");
    if (image_exists && !S_ISREG(st.st_mode))
      throw UsageError("--image: " + Quoted(path) + " is " + FileKind(st.st_mode) +
                       "; the part's image must be a regular file (or a new one)");
    // A command that only looks does not make a file a mistyped name would
    // leave behind; the part starts erased as it would with a new file.
    if (image_exists || command.changes_part)
      prepared.image_out = OutputFile::Check("--image", path, false);
  }

  std::vector<NamedFile> files;
  if (line.board.image) files.push_back({"--image", *line.board.image});
  if (line.board.state) files.push_back({"--state", *line.board.state});
  if (line.layout) files.push_back({"--layout", *line.layout, true});
  if (line.out_file) files.push_back({"--out", *line.out_file});
  if (line.board.vcd) files.push_back({"--vcd", *line.board.vcd});
  if (line.board.wire_log_file) files.push_back({"--wire-log", *line.board.wire_log_file});
  if (command.reads_file) files.push_back({"FILE", line.file, true});
  if (!quiet && on_stdout.empty())
    files.push_back({"standard output (the report)", "-", false, true});
  RefuseSameFile(files);
  if (line.layout || !line.includes.empty())
    prepared.regions = LoadLayout(line.layout, line.includes, prepared.chip.size);

  if (command.reads_file && line.file == "-")
    prepared.input = ReadStandardInput(prepared.chip.size);

  if (prepared.image_out) {
    // From before the image is read until after it is written back.
    prepared.image_lock =
        FileLock::Acquire("--image", *line.board.image, line.board.lock_timeout_ms);
    struct stat st {};
    image_exists = ::stat(prepared.image_out->target().c_str(), &st) == 0;
  }
  if (line.board.state) PrepareState(command, line, prepared);
  if (line.board.image && !image_exists) {
    if (!prepared.image_out)
      prepared.warnings.push_back(
          "--image " + Quoted(*line.board.image) +
          " does not exist: the part starts erased, and no file is made ('" + line.command +
          "' only looks at the part)");
    return prepared;
  }
  if (image_exists) {
    prepared.image = ReadImage(*line.board.image, prepared.chip.size);
    if (prepared.image->size() != prepared.chip.size)
      throw UsageError("--image: '" + *line.board.image + "' holds " +
                       std::to_string(prepared.image->size()) +
                       (prepared.image->size() > prepared.chip.size ? " or more" : "") +
                       " bytes but the part (" + prepared.chip.name + ") holds " +
                       std::to_string(prepared.chip.size) + "; the file is left as it is");
    prepared.image_loaded = true;
  }
  return prepared;
}

void CheckFileSize(const Prepared& prepared, const std::string& path) {
  const uint32_t part_size = prepared.chip.size;
  const std::string& part_name = prepared.chip.name;
  if (prepared.input) {
    if (prepared.input->size() != part_size)
      throw UsageError("FILE: standard input holds " + std::to_string(prepared.input->size()) +
                       (prepared.input->size() > part_size ? " or more" : "") +
                       " bytes but the part (" + part_name + ") holds " +
                       std::to_string(part_size));
    return;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw UsageError("FILE: '" + path + "' is a directory");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw UsageError("FILE: cannot open '" + path + "'");
  if (size != part_size)
    throw UsageError("FILE: '" + path + "' holds " + std::to_string(size) +
                     " bytes but the part (" + part_name + ") holds " + std::to_string(part_size));
}

std::vector<uint8_t> TakeInput(Prepared& prepared, const std::string& path) {
  if (prepared.input) {
    std::vector<uint8_t> data = std::move(*prepared.input);
    prepared.input.reset();
    return data;
  }
  return ReadFileOrThrow("FILE", path);
}

Range CheckRange(const CommandLine& line, uint64_t length, const char* length_name,
                 uint32_t part_size) {
  const uint64_t address = ParseNumberOrThrow("ADDRESS", line.address, 0xFFFFFFFF);
  if (address + length > k4GiB)
    throw UsageError("ADDRESS " + HexNumber(address) + " + " + length_name + " " +
                     HexNumber(length) + " goes beyond 4 GiB");
  if (length > part_size)
    throw UsageError(std::string(length_name) + " " + HexNumber(length) +
                     " is larger than the part (" + HexNumber(part_size) + " bytes)");
  if (!line.memory && address + length > part_size)
    throw UsageError("flash offsets " + HexNumber(address) + " to " + HexNumber(address + length) +
                     " go beyond the part (" + HexNumber(part_size) +
                     " bytes); use --memory for a CPU address");
  return {static_cast<uint32_t>(address), static_cast<uint32_t>(length)};
}

}  // namespace flashsim
