// Finding the processor instructions the board must serve in the image's code.
//
// A linear sweep over each executable section, restarting at every symbol the
// link map names, with an instruction-length decoder for the 32-bit integer
// instruction set that a freestanding build without SSE or MMX emits. Scanning
// bytes alone would find 0xEC inside "sub esp, imm8"; decoding finds only real
// instructions. An opcode the decoder does not know stops the load rather than
// risk a sweep that has lost its place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace emu {

enum class SpecialKind : uint8_t {
  kRdtsc,
  kRdmsr,
  kCpuid,
  kPause,
  kInByteDx,   // in al, dx
  kInByteImm,  // in al, imm8
  kOutByteDx,  // out dx, al
  kOutByteImm, // out imm8, al
  kWbinvd,
  kClflush,
  kMfence,
  kSidt,
};

struct SpecialSite {
  uint32_t rva = 0;
  uint8_t length = 0;
  SpecialKind kind{};
  // For CLFLUSH: the ModRM operand, decoded at load so that the hook only
  // reads registers (base/index -1 when absent).
  int8_t base = -1;
  int8_t index = -1;
  uint8_t scale = 1;
  int32_t displacement = 0;
  uint8_t imm8 = 0;  // port of the imm8 forms of IN/OUT
};

// Length in bytes of the instruction at code[0], or 0 when it is not one the
// decoder knows (or runs past the end of `code`).
unsigned InstructionLength(std::span<const uint8_t> code);

// Sweeps [start, end) of `image` (RVAs), restarting at each of `restarts`.
// Throws ImageError on an instruction it cannot decode, and on processor
// instructions no board model serves (WRMSR, string port I/O, word and
// doubleword port I/O).
std::vector<SpecialSite> FindSpecialInstructions(std::span<const uint8_t> image, uint32_t start,
                                                 uint32_t end, std::vector<uint32_t> restarts);

}  // namespace emu
