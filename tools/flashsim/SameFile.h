// Refuses, before a run, two of its files that are one file: `read --out
// img.bin --image img.bin` would replace the part's image with the bytes read,
// `--vcd o --wire-log o` would leave one of the two. Two names are one file
// when they lead to the same device and inode (symbolic links, "./", hard
// links) or, for a file still to be created, to the same path once resolved.
// "-" is standard input for an input and standard output for an output, and
// compares as the file behind the descriptor.
//
// Character devices are never one file with anything: two outputs to
// /dev/null, or to the terminal, lose nothing.
#pragma once

#include <string>
#include <vector>

namespace flashsim {

struct NamedFile {
  std::string option;   // as the message names it: "--image", "--out", "FILE", ...
  std::string path;     // as given; "-" for standard input or output
  bool input = false;   // "-" is standard input (else standard output)
  bool report = false;  // standard output as the report's: `option` says it all
};

// Throws UsageError naming both options at the first pair that is one file.
void RefuseSameFile(const std::vector<NamedFile>& files);

}  // namespace flashsim
