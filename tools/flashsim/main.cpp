// flashsim: the command-line front of the simulated board.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "tools/flashsim/Flashsim.h"
#include "tools/flashsim/SignalCleanup.h"

// The tool's large blocks (the part's array, an --image or FILE read, a read's
// buffer: up to tens of megabytes each, touched from end to end) are asked for
// on transparent huge pages: a 16 MiB block then costs the kernel 8 page
// faults, not 4,096, and those faults were most of a whole read's time. The
// request is a hint (a kernel that refuses it gives ordinary pages), and every
// block is freed with free() as before; smaller blocks are malloc's as ever.
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

void* Allocate(std::size_t size) {
  if (size >= kHugePage) {
    const std::size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* block = nullptr;
    if (rounded >= size && ::posix_memalign(&block, kHugePage, rounded) == 0) {
      ::madvise(block, rounded, MADV_HUGEPAGE);
      return block;
    }
  }
  return std::malloc(size != 0 ? size : 1);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  flashsim::Environment environment;
  environment.progress_bar = ::isatty(STDERR_FILENO) != 0;
  flashsim::InstallSignalCleanup();
  const int status = flashsim::RunFlashsim(args, std::cout, std::cerr, environment);
  // RunFlashsim flushed and checked standard output; what remains in the C
  // library's buffer (nothing, as a rule) is checked here.
  if (std::fflush(stdout) != 0 && status == 0) {
    std::fputs("flashsim: cannot write to standard output\n", stderr);
    return 1;
  }
  return status;
}
