// Subprocess runner and file helpers for the flashsim tests.
#include "tools/FlashsimProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Starts a program, waits for it, and hands back its exit status with what it printed. RunFlashsim
// and RunFlashsimWith put the built binary in front of the arguments and go through RunProgram,
// which sends the streams to files in a ScratchDir of its own and reads them back before that
// folder is removed. RunProgram reports a failed start as status -1, and the two wrappers turn
// that into an exception. The other helpers read and write image files and make repeatable test
// data.
extern char** environ;

namespace flashsim_test {

nlohmann::json ProcessResult::json() const {
  return nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
}

size_t ProcessResult::err_lines() const {
  // Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
  return static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_path,
                         const std::string& stdout_path) {
  // Lives until the function returns, so both captured files must be read into the result before
  // then.
  ScratchDir scratch;
  const std::string out_path = stdout_path.empty() ? scratch.path("stdout") : stdout_path;
  const std::string err_path = scratch.path("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_path.c_str(), O_RDONLY, 0);
  // O_TRUNC is left out for a caller's own file: old contents longer than the new output stay
  // after it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | (stdout_path.empty() ? O_TRUNC : 0), 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawnp wants writable char pointers. args points into these strings, so copies must not
  // change until the spawn is done.
  std::vector<std::string> copies = argv;
  std::vector<char*> args;
  for (std::string& arg : copies) args.push_back(arg.data());
  // The null pointer ends the list for the new program. argv must hold at least the program's
  // name, or args[0] would be this null.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProcessResult result;
  // Leaves exit_status at -1, which no finished program can give: exits are 0 to 255 and signals
  // give 128 or more.
  if (spawned != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal gets the shell's form of status: SIGABRT is 6, so it gives 134.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (stdout_path.empty()) result.out = ReadText(out_path);
  result.err = ReadText(err_path);
  return result;
}

ProcessResult RunFlashsim(const std::vector<std::string>& args) {
  const std::string program = FLASHSIM_BINARY;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = RunProgram(argv);
  if (result.exit_status == -1) throw std::runtime_error("cannot start " + program);
  return result;
}

ProcessResult RunFlashsimWith(const std::vector<std::string>& args, const std::string& stdin_path,
                              const std::string& stdout_path) {
  const std::string program = FLASHSIM_BINARY;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result =
      RunProgram(argv, stdin_path.empty() ? "/dev/null" : stdin_path, stdout_path);
  if (result.exit_status == -1) throw std::runtime_error("cannot start " + program);
  return result;
}

ScratchDir::ScratchDir() {
  // The counter tells folders of one process apart, the process id those of test programs running
  // side by side.
  static std::atomic<int> counter{0};
  root_ = std::filesystem::temp_directory_path() /
          ("flashsim-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(root_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports failure without throwing, as an exception must not leave a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string ScratchDir::path(const std::string& name) const { return (root_ / name).string(); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // Opened at the end, so tellg() gives the file's size. A file that cannot be opened reads as
  // empty.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  // Adding 1 makes seed 0 start from x = 1, since the xorshift steps below would turn 0 into 0 for
  // good.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The last word may be cut short: with size 6, the round at i = 4 copies 2 bytes.
    std::memcpy(data.data() + i, &x, std::min<size_t>(4, size - i));
  }
  return data;
}

std::vector<int> Opcodes(const nlohmann::json& spi) {
  std::vector<int> opcodes;
  for (const auto& t : spi) opcodes.push_back(t.at("opcode").get<int>());
  return opcodes;
}

}  // namespace flashsim_test
