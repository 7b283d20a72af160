// Runs the built flashsim binary as a script would: arguments in, exit status,
// stdout and stderr out. Plus a scratch folder for image files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace flashsim_test {

struct ProcessResult {
  int exit_status = -1;
  std::string out;
  std::string err;
  // stdout parsed as JSON (discarded value when it is not JSON).
  [[nodiscard]] nlohmann::json json() const;
  // Lines of stderr.
  [[nodiscard]] size_t err_lines() const;
};

ProcessResult RunFlashsim(const std::vector<std::string>& args);

// As RunFlashsim, with standard input read from `stdin_path` and standard
// output going to `stdout_path` when they are not empty (the result's `out`
// is then empty).
ProcessResult RunFlashsimWith(const std::vector<std::string>& args, const std::string& stdin_path,
                              const std::string& stdout_path);

// Runs `argv` (argv[0] found on PATH unless it holds a slash) with stdin from
// /dev/null; exit_status is -1 when the program cannot be started.
ProcessResult RunProgram(const std::vector<std::string>& argv,
                         const std::string& stdin_path = "/dev/null",
                         const std::string& stdout_path = "");

// A fresh folder, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] std::string path(const std::string& name) const;

 private:
  std::filesystem::path root_;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& data);

// Deterministic pseudo-random bytes (never all 0xFF in a block).
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);

// Opcodes of the transactions of a JSON "spi" list, in order.
std::vector<int> Opcodes(const nlohmann::json& spi);

constexpr uint32_t k16MiB = 16u * 1024 * 1024;

}  // namespace flashsim_test
