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
// buffer: up to tens of megabytes each, touched from end to end) have their
// pages made present when they are allocated, in one call to the kernel:
// filled one fault at a time, a 16 MiB block costs 4,096 page faults, and on a
// virtual machine each of those is a trap out of the guest too. The pages are
// ordinary ones on purpose. Transparent huge pages (which this tool asked for
// once) come from the kernel's largest free blocks, which a guest that reports
// its free memory to the host (a balloon's free page reporting) has handed
// back: each 2 MiB page then waits for the host to supply and clear it, and in
// the benchmark, where flashrom frees its memory just before, that cost twice
// what the huge pages saved. The request is a hint (a kernel without it, or
// short of memory, leaves the pages to be faulted in as they are touched), and
// every block is freed with free() as before; smaller blocks are malloc's as
// ever.
namespace {

constexpr std::size_t kLargeBlock = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

void* Allocate(std::size_t size) {
  if (size >= kLargeBlock) {
    const std::size_t rounded = (size + kPage - 1) & ~(kPage - 1);
    void* block = nullptr;
    if (rounded >= size && ::posix_memalign(&block, kPage, rounded) == 0) {
#ifdef MADV_POPULATE_WRITE
      ::madvise(block, rounded, MADV_POPULATE_WRITE);
#endif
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
