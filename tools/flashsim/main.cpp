// flashsim: the command-line front of the simulated board.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/flashsim/Flashsim.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  flashsim::Environment environment;
  environment.progress_bar = ::isatty(STDERR_FILENO) != 0;
  const int status = flashsim::RunFlashsim(args, std::cout, std::cerr, environment);
  std::cout.flush();
  return status;
}
