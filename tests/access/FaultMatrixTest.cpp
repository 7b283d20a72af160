// Every fault the board can show, against every operation of the device
// record, on parts reached through the window, by SPI above 16 MiB, parts
// over 16 MiB operated below 16 MiB (3-byte and 4-byte mode, through the
// window and by SPI), and programmed byte by byte; erases and programs also
// after a call that may have failed or timed out, and after a window read of
// a part that may be busy. For each cell:
//   (a) a success means the flash holds what was asked (where the module can
//       know: a status register that lies and cache maintenance that is
//       ignored cannot be detected, so those cells skip it);
//   (b) no byte outside the asked range changes;
//   (c) the call comes back within a bounded modelled time (a power loss
//       stops it where it was, the way a board without power stops).
// On the healthy board every operation must succeed, so that (a) is never
// met by failing alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ostream>

#include "AccessFixture.h"
#include "access/Access.h"

namespace access_test {
namespace {

// Long enough for the slowest erase of the catalogue (2 s typical) and the
// module's longest wait for a part that stays busy (some 8 s), and far short
// of the hours a poll loop on a hung controller once took.
constexpr uint64_t kCallBoundNs = 20ull * 1'000'000'000;

struct MatrixFault {
  const char* text;  // "" for the healthy board; several faults apart by spaces
  bool detectable;
  // The counter's true rate where the fault sets one: the module counts its
  // waits in stalls it times by the P-state frequency, so a slower counter
  // stretches every bound by the same factor (the module cannot see it).
  uint64_t tsc_hz = 0;
};

// The default board's core frequency, as its P-state registers give it.
constexpr uint64_t kPStateHz = 2'500'000'000;

constexpr MatrixFault kFaults[] = {
    {"", true},
    {"busy-at-start=50000", true},
    {"never-ready", true},
    {"status=0x00", false},
    {"status=0xFF", false},
    {"status=random", false},
    {"wel-stuck", true},
    {"erase-ignored=once", true},
    {"erase-ignored=always", true},
    {"program-ignored=once", true},
    {"program-ignored=always", true},
    {"partial-erase", true},
    {"partial-program", true},
    {"stuck0=0x100:0", true},  // offsets from the operation's base
    {"stuck1=0x101:7", true},
    {"controller-stuck", true},
    {"controller-never-done", true},
    {"line-size=0", true},
    {"line-size=24", true},
    {"no-cache-maintenance", false},
    {"power-loss=0", true},
    {"power-loss=3", true},
    {"power-loss=40", true},
    {"power-loss=3 torn", true},
    {"power-loss=40 torn", true},
    {"status-flicker", true},
    {"status-flicker busy-at-start=50000", true},
    // The module never reads the controller's error bit, and a window that
    // moves after the boot is not the one it captured: neither can be told
    // from inside, so those cells check (b) and (c) only.
    {"controller-error=once", false},
    {"controller-error=always", false},
    {"window-remap=FE00:FEFF", false},
    {"reset-after=0", true},
    {"reset-after=3", true},
    {"reset-after=40", true},
    {"slow-erase=100", true},
    {"slow-program=100", true},
    {"tsc-hz=250000000", true, 250'000'000},
    {"never-ready tsc-hz=250000000", true, 250'000'000},
};

enum class Operation { kRead, kErase, kProgram, kUnprotect };
constexpr Operation kOperations[] = {Operation::kRead, Operation::kErase, Operation::kProgram,
                                     Operation::kUnprotect};

struct PartKind {
  const char* name;
  sim::ChipInfo (*chip)();
  uint32_t base;  // flash offset the operations work at
  uint16_t window_start = 0xFF00;
  bool four_byte = false;  // the part powers on in 4-byte address mode
};

sim::ChipInfo BytePart() { return Catalogued("SST25VF016B"); }
sim::ChipInfo DefaultPart() { return sim::DefaultChip(); }

constexpr PartKind kParts[] = {
    {"Window", DefaultPart, 0x10000},
    {"SpiAbove16MiB", Winbond32MiB, 0x1010000},
    {"BytePart", BytePart, 0x10000},
    // Below 16 MiB a part over 16 MiB takes 3 address bytes, but only after
    // its address-mode query said so.
    {"Part32MiBWindow", Winbond32MiB, 0x10000},
    // A 1 MiB window decodes 0xFFF10000 as flash byte 0xF10000: offset
    // 0x10000 is read by SPI.
    {"Part32MiBSpi", Winbond32MiB, 0x10000, 0xFFF0},
    {"Part32MiBFourByteMode", Winbond32MiB, 0x10000, 0xFF00, true},
};

// What runs before the operation: nothing, an erase of the block after the
// range (which the fault may make fail or time out, leaving the part busy),
// or a read of the range through the window (of a part that may be busy,
// caching what the floating bus reads).
enum class Prelude { kNone, kEraseNextBlock, kWindowRead };

constexpr uint32_t kEraseSize = 0x10000;
constexpr uint32_t kProgramOffset = 0x100;  // from the base
constexpr uint32_t kProgramSize = 0x100;

struct Cell {
  MatrixFault fault;
  Operation operation;
  PartKind part;
  Prelude prelude = Prelude::kNone;
};

void PrintTo(const Cell& cell, std::ostream* out) {
  *out << (cell.fault.text[0] == '\0' ? "healthy" : cell.fault.text) << " / "
       << static_cast<int>(cell.operation) << " / " << cell.part.name << " / "
       << static_cast<int>(cell.prelude);
}

std::vector<Cell> AllCells() {
  std::vector<Cell> cells;
  for (const MatrixFault& fault : kFaults)
    for (Operation operation : kOperations)
      for (const PartKind& part : kParts) {
        cells.push_back({fault, operation, part});
        if (operation == Operation::kErase || operation == Operation::kProgram) {
          cells.push_back({fault, operation, part, Prelude::kEraseNextBlock});
          cells.push_back({fault, operation, part, Prelude::kWindowRead});
        }
      }
  return cells;
}

std::string CellName(const testing::TestParamInfo<Cell>& info) {
  const Cell& c = info.param;
  std::string name;
  bool upper = true;
  for (const char* p = c.fault.text[0] == '\0' ? "healthy" : c.fault.text; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    upper = false;
  }
  const char* operations[] = {"Read", "Erase", "Program", "Unprotect"};
  const char* preludes[] = {"", "_AfterErase", "_AfterWindowRead"};
  return name + "_" + operations[static_cast<int>(c.operation)] + "_" + c.part.name +
         preludes[static_cast<int>(c.prelude)];
}

// Data whose byte 0 has bit 0 set and byte 1 bit 7 clear, so both stuck bits
// matter to a program.
std::vector<uint8_t> ProgramData() {
  std::vector<uint8_t> data(kProgramSize);
  for (uint32_t i = 0; i < kProgramSize; ++i)
    data[i] = static_cast<uint8_t>((i * 29u + 0x55) % 0xFF);
  data[0] = 0x55;
  data[1] = 0x2A;
  return data;
}

std::string PlacedOne(std::string text, uint32_t base) {
  if (text.rfind("stuck", 0) != 0) return text;
  const size_t equals = text.find('=');
  const size_t colon = text.find(':');
  const uint32_t offset = static_cast<uint32_t>(std::stoul(text.substr(equals + 1), nullptr, 0));
  char placed[64];
  std::snprintf(placed, sizeof placed, "%s=0x%X%s", text.substr(0, equals).c_str(), base + offset,
                text.substr(colon).c_str());
  return placed;
}

// The faults of a cell, with a stuck bit's offset moved to the operation's
// base.
std::vector<std::string> Placed(const MatrixFault& fault, uint32_t base) {
  std::vector<std::string> out;
  std::string text = fault.text;
  for (size_t at = 0; at < text.size();) {
    const size_t space = std::min(text.find(' ', at), text.size());
    out.push_back(PlacedOne(text.substr(at, space - at), base));
    at = space + 1;
  }
  return out;
}

class FaultMatrixTest : public testing::TestWithParam<Cell> {};

TEST_P(FaultMatrixTest, Operation_Fault_SuccessIsTrueRangeKeptCallReturns) {
  const Cell& c = GetParam();
  const uint32_t base = c.part.base;
  const std::vector<std::string> faults = Placed(c.fault, base);
  BoardSetup setup;
  setup.chip = c.part.chip();
  setup.window_start = c.part.window_start;
  if (c.part.four_byte) setup.four_byte = true;
  setup.status = c.operation == Operation::kUnprotect ? 0x1C : 0x00;
  for (const std::string& fault : faults) setup.faults.push_back(fault.c_str());
  auto board = Boot(setup);
  ASSERT_NE(gDetectedDevice, nullptr);
  // A lying status makes millions of ready polls: count them, do not log them.
  board->set_wire_log_detail(false);
  // Block 0 holds data, so that a command whose address lands 8 bits low
  // (one address byte too many for the part's mode) changes what is seen.
  FillPattern(*board, 0, kEraseSize, 10);
  if (c.operation == Operation::kErase || c.operation == Operation::kRead)
    FillPattern(*board, base, kEraseSize, 11);
  const uint32_t prelude_from = base + kEraseSize;
  if (c.prelude == Prelude::kEraseNextBlock) FillPattern(*board, prelude_from, kEraseSize, 12);
  const std::vector<uint8_t> before = board->flash().contents();
  const std::vector<uint8_t> data = ProgramData();

  // The range the operation may change, and whether it reported success.
  uint32_t from = 0;
  uint32_t length = 0;
  bool succeeded = false;
  bool power_lost = false;
  // The longest call: a program is a call per chunk.
  uint64_t longest = 0;
  uint64_t start = board->clock().now_ns();
  auto call_ended = [&] {
    longest = std::max(longest, board->clock().now_ns() - start);
    start = board->clock().now_ns();
  };
  bool prelude_succeeded = false;
  try {
    if (c.prelude == Prelude::kEraseNextBlock) {
      prelude_succeeded = gDetectedDevice->EraseRange(prelude_from, kEraseSize, 0) == EFI_SUCCESS;
      call_ended();
    } else if (c.prelude == Prelude::kWindowRead) {
      std::vector<uint8_t> out(kEraseSize);
      uint32_t left = kEraseSize;
      gDetectedDevice->ReadFlash(gRomWindow.Base + base, out.data(), &left, 1);
      call_ended();
    }
    switch (c.operation) {
      case Operation::kRead: {
        std::vector<uint8_t> out(kProgramSize);
        uint32_t left = kProgramSize;
        gDetectedDevice->ReadFlash(base, out.data(), &left, 0);
        break;
      }
      case Operation::kErase:
        from = base;
        length = kEraseSize;
        succeeded = gDetectedDevice->EraseRange(base, kEraseSize, 0) == EFI_SUCCESS;
        break;
      case Operation::kProgram: {
        from = base + kProgramOffset;
        length = kProgramSize;
        std::vector<uint8_t> buffer = data;
        uint32_t left = kProgramSize;
        succeeded = true;
        while (left > 0 && succeeded) {
          const uint32_t done = kProgramSize - left;
          succeeded = gDetectedDevice->ProgramFlash(from + done, buffer.data() + done, &left, 0) &&
                      kProgramSize - left > done;
          call_ended();
        }
        break;
      }
      case Operation::kUnprotect:
        succeeded = gDetectedDevice->ClearBlockProtection() == EFI_SUCCESS;
        break;
    }
  } catch (const sim::PowerLoss&) {
    power_lost = true;
    succeeded = false;
  }
  call_ended();
  const std::vector<uint8_t>& after = board->flash().contents();

  // (c)
  const uint64_t stretch = c.fault.tsc_hz != 0 && c.fault.tsc_hz < kPStateHz
                               ? (kPStateHz + c.fault.tsc_hz - 1) / c.fault.tsc_hz
                               : 1;
  EXPECT_LT(longest, kCallBoundNs * stretch);
  RecordProperty("longest_call_ns", std::to_string(longest));
  // (b), the prelude's erase allowed its own block
  std::vector<uint32_t> outside = ChangedOutside(before, after, from, length);
  if (c.prelude == Prelude::kEraseNextBlock) {
    std::erase_if(outside, [&](uint32_t offset) {
      return offset >= prelude_from && offset - prelude_from < kEraseSize;
    });
    if (prelude_succeeded && c.fault.detectable) {
      EXPECT_TRUE(AllErased(after, prelude_from, kEraseSize));
    }
  }
  EXPECT_THAT(outside, testing::IsEmpty());
  // (a)
  if (succeeded && c.fault.detectable) {
    switch (c.operation) {
      case Operation::kRead:
        break;
      case Operation::kErase:
        EXPECT_TRUE(AllErased(after, base, kEraseSize));
        break;
      case Operation::kProgram:
        EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + from));
        break;
      case Operation::kUnprotect:
        EXPECT_EQ(board->flash().status() & 0x1C, 0);
        break;
    }
  }
  if (c.fault.text[0] == '\0' && c.operation != Operation::kRead) {
    EXPECT_TRUE(succeeded);
    if (c.prelude == Prelude::kEraseNextBlock) {
      EXPECT_TRUE(prelude_succeeded);
    }
  }
  if (std::string(c.fault.text).find("power-loss") == std::string::npos) {
    EXPECT_FALSE(power_lost);
  }
}

INSTANTIATE_TEST_SUITE_P(AllFaults, FaultMatrixTest, testing::ValuesIn(AllCells()), CellName);

}  // namespace
}  // namespace access_test
