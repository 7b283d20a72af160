// Reading and writing the part's state file (--state).
#include "tools/flashsim/StateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tools/flashsim/Report.h"

namespace flashsim {
namespace {

// Converts the part's kept state to and from one line of JSON, and checks it against the command
// line. ReadStateFile bounds the input and hands it to ParseStateFile, which validates it;
// StateFromOptions builds the same PartState from the options instead. Both clear the volatile
// status bits, so CheckOptionsAgainstState masks --status the same way before comparing. Input
// that fails a check throws UsageError and yields no partial state.
constexpr uint8_t kVolatileStatusBits = 0x03;  // busy, write enable
// A state file is one short line; anything far larger is not one.
constexpr size_t kMostStateBytes = 4096;

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw UsageError("--state: " + Quoted(path) + " " + why);
}

}  // namespace

bool HasAddressMode(const sim::ChipInfo& chip) {
  return chip.size > 16u * 1024 * 1024 || chip.powers_on_4byte;
}

PartState StateFromOptions(const BoardOptions& options, const sim::ChipInfo& chip) {
  PartState state;
  state.status_register = static_cast<uint8_t>(options.power_on_status & ~kVolatileStatusBits);
  state.power_on_4byte = options.four_byte_mode || chip.powers_on_4byte;
  return state;
}

PartState ParseStateFile(std::string_view text, const std::string& path) {
  // The false turns parse exceptions off: malformed text gives a discarded value, so the error can
  // name the path.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) Refuse(path, "is not JSON (a state file is one object, docs/json.md)");
  if (!j.is_object()) Refuse(path, "is not a JSON object");
  PartState state;
  const auto status = j.find("status_register");
  // The range is checked in 64 bits before narrowing, so 256 is refused instead of wrapping to 0.
  // Negative numbers and fractions fail the unsigned test.
  if (status == j.end() || !status->is_number_unsigned() || status->get<uint64_t>() > 0xFF)
    Refuse(path, "has no \"status_register\" from 0 to 255");
  // A file holding 31 (0x1F) loads as 28 (0x1C).
  state.status_register = static_cast<uint8_t>(status->get<uint64_t>() & ~kVolatileStatusBits);
  // The member is optional because StateFileText may omit it; absent means false.
  if (const auto mode = j.find("power_on_4byte"); mode != j.end()) {
    if (!mode->is_boolean()) Refuse(path, "has a \"power_on_4byte\" that is not true or false");
    state.power_on_4byte = mode->get<bool>();
  }
  return state;
}

std::string StateFileText(const PartState& state, const sim::ChipInfo& chip) {
  nlohmann::ordered_json j;
  j["status_register"] = state.status_register;
  // A true value is written whatever the chip, since leaving it out would read back as false.
  if (HasAddressMode(chip) || state.power_on_4byte) j["power_on_4byte"] = state.power_on_4byte;
  return j.dump() + "\n";
}

// Opened without blocking and checked on the descriptor: a FIFO put in the
// file's place after the checks must not hang the run.
PartState ReadStateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Refuse(path, std::string("cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Refuse(path, "is not a regular file");
  }
  // The extra byte tells a file of exactly 4096 bytes from a longer one without reading the rest.
  std::string text(kMostStateBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      Refuse(path, std::string("cannot be read: ") + std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMostStateBytes)
    Refuse(path, "holds more than " + std::to_string(kMostStateBytes) + " bytes: no state file");
  text.resize(got);
  return ParseStateFile(text, path);
}

void CheckOptionsAgainstState(const BoardOptions& options, const PartState& state,
                              const std::string& path) {
  const uint8_t given = static_cast<uint8_t>(options.power_on_status & ~kVolatileStatusBits);
  // Only an explicit --status is compared, so a default never conflicts with the file.
  if (options.status_given && given != state.status_register)
    throw UsageError("--status " + Hex(given, 2) + " disagrees with --state " + Quoted(path) +
                     ", whose status register is " + Hex(state.status_register, 2) +
                     ": leave out --status, or remove the file to start from it");
  // One-sided: without the flag, a file that says true is accepted.
  if (options.four_byte_mode && !state.power_on_4byte)
    throw UsageError("--4byte-mode disagrees with --state " + Quoted(path) +
                     ", whose part powers up in 3-byte mode: leave out --4byte-mode, or remove "
                     "the file to start from it");
}

}  // namespace flashsim
