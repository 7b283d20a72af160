// Instruction-length decoding for 32-bit protected mode (operand and address
// size 32 unless prefixed), integer and x87 instructions.
#include "emu/X86Decode.h"

#include <algorithm>
#include <array>
#include <string>

#include "emu/PeImage.h"

namespace emu {
namespace {

enum : uint8_t {
  kNone = 0,
  kModrm = 1,   // a ModRM byte (and SIB/displacement) follows
  kImm8 = 2,
  kImmZ = 4,    // 32-bit immediate, 16-bit with the operand-size prefix
  kImm16 = 8,
  kMoffs = 16,  // 32-bit absolute address
  kPtr = 32,    // far pointer: 32-bit offset and 16-bit selector
  kBad = 128,
};

// One-byte opcode map.
constexpr std::array<uint8_t, 256> OneByte() {
  std::array<uint8_t, 256> t{};
  for (int row = 0; row < 8; ++row) {  // 00-3F: ALU operations and a few singles
    const int b = row * 8;
    t[b] = t[b + 1] = t[b + 2] = t[b + 3] = kModrm;
    t[b + 4] = kImm8;
    t[b + 5] = kImmZ;
  }
  t[0x0F] = kBad;  // two-byte escape, handled apart
  t[0x62] = t[0x63] = kModrm;
  t[0x68] = kImmZ;
  t[0x69] = kModrm | kImmZ;
  t[0x6A] = kImm8;
  t[0x6B] = kModrm | kImm8;
  for (int o = 0x70; o <= 0x7F; ++o) t[o] = kImm8;
  t[0x80] = t[0x82] = t[0x83] = kModrm | kImm8;
  t[0x81] = kModrm | kImmZ;
  for (int o = 0x84; o <= 0x8F; ++o) t[o] = kModrm;
  t[0x9A] = kPtr;
  for (int o = 0xA0; o <= 0xA3; ++o) t[o] = kMoffs;
  t[0xA8] = kImm8;
  t[0xA9] = kImmZ;
  for (int o = 0xB0; o <= 0xB7; ++o) t[o] = kImm8;
  for (int o = 0xB8; o <= 0xBF; ++o) t[o] = kImmZ;
  t[0xC0] = t[0xC1] = kModrm | kImm8;
  t[0xC2] = kImm16;
  t[0xC4] = t[0xC5] = kModrm;
  t[0xC6] = kModrm | kImm8;
  t[0xC7] = kModrm | kImmZ;
  t[0xC8] = kImm16 | kImm8;
  t[0xCA] = kImm16;
  t[0xCD] = kImm8;
  for (int o = 0xD0; o <= 0xD3; ++o) t[o] = kModrm;
  t[0xD4] = t[0xD5] = kImm8;
  for (int o = 0xD8; o <= 0xDF; ++o) t[o] = kModrm;
  for (int o = 0xE0; o <= 0xE7; ++o) t[o] = kImm8;
  t[0xE8] = t[0xE9] = kImmZ;
  t[0xEA] = kPtr;
  t[0xEB] = kImm8;
  t[0xF6] = t[0xF7] = kModrm;  // immediate depends on ModRM.reg
  t[0xFE] = t[0xFF] = kModrm;
  return t;
}

// Two-byte (0F xx) opcode map.
constexpr std::array<uint8_t, 256> TwoByte() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kModrm;
  for (int o : {0x04, 0x0A, 0x0C, 0x0E, 0x0F, 0x24, 0x25, 0x26, 0x27, 0x36, 0x37, 0x38, 0x39,
                0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0xFF})
    t[o] = kBad;
  for (int o : {0x05, 0x06, 0x07, 0x08, 0x09, 0x0B, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x77,
                0xA0, 0xA1, 0xA2, 0xA8, 0xA9, 0xAA})
    t[o] = kNone;
  for (int o = 0x80; o <= 0x8F; ++o) t[o] = kImmZ;
  for (int o = 0xC8; o <= 0xCF; ++o) t[o] = kNone;
  for (int o : {0x70, 0x71, 0x72, 0x73, 0xA4, 0xAC, 0xBA, 0xC2, 0xC4, 0xC5, 0xC6})
    t[o] = kModrm | kImm8;
  return t;
}

constexpr auto kOneByte = OneByte();
constexpr auto kTwoByte = TwoByte();

bool IsPrefix(uint8_t b) {
  return b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x26 ||
         b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65;
}

struct Decoded {
  unsigned length = 0;
  bool two_byte = false;
  uint8_t opcode = 0;
  bool rep = false;  // F3 prefix
  bool has_modrm = false;
  uint8_t modrm = 0;
  unsigned modrm_at = 0;
  unsigned imm_at = 0;
};

// Length of the ModRM operand (ModRM, SIB, displacement) in 32-bit addressing.
unsigned ModrmLength(std::span<const uint8_t> code, unsigned at) {
  if (at >= code.size()) return 0;
  const uint8_t modrm = code[at];
  const unsigned mod = modrm >> 6;
  const unsigned rm = modrm & 7;
  unsigned length = 1;
  if (mod == 3) return length;
  if (rm == 4) {
    if (at + 1 >= code.size()) return 0;
    const uint8_t sib = code[at + 1];
    length += 1;
    if (mod == 0 && (sib & 7) == 5) length += 4;
  } else if (mod == 0 && rm == 5) {
    length += 4;
  }
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return length;
}

Decoded Decode(std::span<const uint8_t> code) {
  Decoded d;
  unsigned at = 0;
  bool operand16 = false;
  while (at < code.size() && IsPrefix(code[at])) {
    if (code[at] == 0x66) operand16 = true;
    if (code[at] == 0x67) return d;  // 16-bit addressing: not in this image
    if (code[at] == 0xF3) d.rep = true;
    if (++at > 4) return d;
  }
  if (at >= code.size()) return d;
  uint8_t flags;
  if (code[at] == 0x0F) {
    if (++at >= code.size()) return d;
    d.two_byte = true;
    d.opcode = code[at++];
    flags = kTwoByte[d.opcode];
  } else {
    d.opcode = code[at++];
    flags = kOneByte[d.opcode];
  }
  if (flags & kBad) return d;
  if (flags & kModrm) {
    const unsigned n = ModrmLength(code, at);
    if (n == 0) return d;
    d.has_modrm = true;
    d.modrm = code[at];
    d.modrm_at = at;
    at += n;
    // The far call and jump (FF /3, FF /5) take a memory operand only; the
    // register form is no instruction, and unicorn aborts the process
    // translating it rather than raising the processor's exception.
    const unsigned reg = (d.modrm >> 3) & 7;
    if (!d.two_byte && d.opcode == 0xFF && (d.modrm >> 6) == 3 && (reg == 3 || reg == 5)) return d;
    if (!d.two_byte && (d.opcode == 0xF6 || d.opcode == 0xF7) && ((d.modrm >> 3) & 7) < 2)
      at += d.opcode == 0xF6 ? 1 : (operand16 ? 2 : 4);
  }
  d.imm_at = at;
  if (flags & kImm8) at += 1;
  if (flags & kImm16) at += 2;
  if (flags & kImmZ) at += operand16 ? 2 : 4;
  if (flags & kMoffs) at += 4;
  if (flags & kPtr) at += 6;
  if (at > code.size()) return d;
  d.length = at;
  return d;
}

}  // namespace

unsigned InstructionLength(std::span<const uint8_t> code) { return Decode(code).length; }

std::vector<SpecialSite> FindSpecialInstructions(std::span<const uint8_t> image, uint32_t start,
                                                 uint32_t end, std::vector<uint32_t> restarts) {
  std::vector<SpecialSite> sites;
  std::erase_if(restarts, [&](uint32_t r) { return r < start || r >= end; });
  restarts.push_back(end);
  std::sort(restarts.begin(), restarts.end());
  uint32_t at = start;
  for (uint32_t stop : restarts) {
    while (at < stop) {
      const auto code = image.subspan(at, end - at);
      const Decoded d = Decode(code);
      if (d.length == 0)
        throw ImageError("cannot decode the instruction at RVA " + Hex(at) +
                         " (byte " + Hex(code[0]) + ")");
      SpecialSite site;
      site.rva = at;
      site.length = static_cast<uint8_t>(d.length);
      bool special = true;
      const unsigned reg = (d.modrm >> 3) & 7;
      const bool memory = (d.modrm >> 6) != 3;
      if (d.two_byte && d.opcode == 0x31) {
        site.kind = SpecialKind::kRdtsc;
      } else if (d.two_byte && d.opcode == 0x32) {
        site.kind = SpecialKind::kRdmsr;
      } else if (d.two_byte && d.opcode == 0xA2) {
        site.kind = SpecialKind::kCpuid;
      } else if (d.two_byte && d.opcode == 0x09) {
        site.kind = SpecialKind::kWbinvd;
      } else if (d.two_byte && d.opcode == 0xAE && d.modrm == 0xF0) {
        site.kind = SpecialKind::kMfence;
      } else if (d.two_byte && d.opcode == 0xAE && reg == 7 && memory) {
        site.kind = SpecialKind::kClflush;
        // The operand: ModRM with an optional SIB and displacement.
        const uint8_t* m = &code[d.modrm_at];
        const unsigned mod = m[0] >> 6;
        const unsigned rm = m[0] & 7;
        unsigned next = 1;
        if (rm == 4) {
          const uint8_t sib = m[1];
          next = 2;
          site.scale = static_cast<uint8_t>(1u << (sib >> 6));
          if (((sib >> 3) & 7) != 4) site.index = static_cast<int8_t>((sib >> 3) & 7);
          if (!(mod == 0 && (sib & 7) == 5)) site.base = static_cast<int8_t>(sib & 7);
        } else if (!(mod == 0 && rm == 5)) {
          site.base = static_cast<int8_t>(rm);
        }
        const bool disp32 = mod == 2 || (mod == 0 && (rm == 5 || (rm == 4 && (m[1] & 7) == 5)));
        if (mod == 1) site.displacement = static_cast<int8_t>(m[next]);
        if (disp32) {
          int32_t v = 0;
          for (int i = 0; i < 4; ++i) v |= int32_t{m[next + i]} << (8 * i);
          site.displacement = v;
        }
      } else if (d.two_byte && d.opcode == 0x01 && reg == 1 && memory) {
        site.kind = SpecialKind::kSidt;
      } else if (!d.two_byte && d.opcode == 0x90 && d.rep) {
        site.kind = SpecialKind::kPause;
      } else if (!d.two_byte && d.opcode == 0xEC) {
        site.kind = SpecialKind::kInByteDx;
      } else if (!d.two_byte && d.opcode == 0xEE) {
        site.kind = SpecialKind::kOutByteDx;
      } else if (!d.two_byte && d.opcode == 0xE4) {
        site.kind = SpecialKind::kInByteImm;
        site.imm8 = code[d.imm_at];
      } else if (!d.two_byte && d.opcode == 0xE6) {
        site.kind = SpecialKind::kOutByteImm;
        site.imm8 = code[d.imm_at];
      } else if ((d.two_byte && d.opcode == 0x30) ||
                 (!d.two_byte && (d.opcode == 0xE5 || d.opcode == 0xE7 || d.opcode == 0xED ||
                                  d.opcode == 0xEF || (d.opcode >= 0x6C && d.opcode <= 0x6F)))) {
        throw ImageError("the instruction at RVA " + Hex(at) +
                         " (WRMSR, string or wide port I/O) has no model on the board");
      } else {
        special = false;
      }
      if (special) sites.push_back(site);
      at += d.length;
    }
    at = stop;
  }
  return sites;
}

}  // namespace emu
