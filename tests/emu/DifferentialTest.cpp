// The shipped image against the host build, scenario by scenario: every
// catalogue part's boot, and a set of flash operations that covers each part
// family, 4-byte addressing and 4-byte mode, the 64 KiB to 4 KiB fallback,
// protection clearing, reads through the window and by SPI, byte-programmed
// parts, the Setup option and the board's faults. Any difference is a fault
// of one of the two engines.
#include <gtest/gtest.h>

#include <cctype>
#include <tuple>

#include "Differential.h"
#include "sim/ChipInfo.h"
#include "sim/Faults.h"

namespace emu_test {
namespace {

// Scenarios are built here as data, run on the host build and on the emulated image, and each
// difference becomes a test failure. Three parameterised suites cover catalogue boots,
// hand-written operations and injected faults, and they share one fixture that calls Observe twice
// and then Differences. A scenario's run lambda appends its results as text in call order, so the
// two lists line up entry by entry. No result has an expected value written down: a failed erase
// passes if both engines fail in the same way. Without an image the tests are skipped.
constexpr uint32_t kKiB = 1024;

// The label makes a mismatch readable on its own: a length of 364 becomes
// "ReadFlash.Length=0x16c". Text beyond the 64-byte buffer is cut off by snprintf, so labels need
// to stay short.
std::string Result(const char* what, uint64_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s=0x%llx", what, static_cast<unsigned long long>(value));
  return text;
}

// An unknown part throws, so a misspelt name cannot end up testing the default chip instead.
sim::BoardConfig WithChip(const char* name) {
  sim::BoardConfig config;
  const sim::ChipInfo* chip = sim::FindChip(name);
  if (chip == nullptr) throw std::runtime_error(std::string("no catalogue part ") + name);
  config.chip = *chip;
  return config;
}

// Writes straight into the flash array, without bus commands or modelled time. The range must lie
// inside the part, since nothing here checks it. The data gives a later erase something to remove.
void Fill(sim::Board& board, uint32_t offset, uint32_t length, uint8_t seed) {
  const auto bytes = Pattern(length, seed);
  std::copy(bytes.begin(), bytes.end(), board.flash().contents().begin() + offset);
}

// Erase a range, then program part of it and read it back by flash offset.
auto EraseProgramRead(uint32_t offset, uint32_t erase, uint32_t program) {
  // Captures the three numbers by value, so the returned function can be stored in a Scenario and
  // called once for each engine.
  return [=](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
    r.push_back(Result("EraseRange", m.EraseRange(offset, erase, 0)));
    std::vector<uint8_t> data = Pattern(program, 3);
    // Passed by pointer and recorded after the call, so what the engine writes back as the length
    // is compared as well as the status.
    uint32_t length = program;
    r.push_back(Result("ProgramFlash", m.ProgramFlash(offset, data.data(), &length, 0)));
    r.push_back(Result("ProgramFlash.Length", length));
    // The buffer is 64 bytes longer than the programmed data, so the read runs on past its end:
    // 4096 programmed bytes give a read of 4160. The 0xA5 filling cannot pass for the pattern,
    // which starts with 3, if the read delivers nothing.
    std::vector<uint8_t> back(program + 64, 0xA5);
    uint32_t read = static_cast<uint32_t>(back.size());
    m.ReadFlash(offset, back.data(), &read, 0);
    r.push_back(Result("ReadFlash.Length", read));
    // Only the programmed prefix is compared. The outcome is recorded and not asserted, because
    // under an injected fault a mismatch may be what both engines should agree on.
    r.push_back(Result("ReadFlash.Match", back.size() >= program &&
                                              std::equal(data.begin(), data.end(), back.begin())));
  };
}

// A runtime pointer converter that records what it is handed and maps the
// controller's base to a virtual address, failing as a converter may.
struct ConvertRecord {
  int calls = 0;
  uint64_t disposition = 0;
  uint64_t before = 0;
};
// A global, because a UEFI service is a plain function pointer and has nowhere to carry state.
// Both engines' runs write to it, so the scenario resets it first.
ConvertRecord gConvert;

EFI_STATUS EFIAPI RecordingConvertPointer(UINTN disposition, VOID** address) {
  ++gConvert.calls;
  gConvert.disposition = disposition;
  // The old pointer has to be saved before the next line overwrites it.
  gConvert.before = reinterpret_cast<uintptr_t>(*address);
  *address = reinterpret_cast<VOID*>(uintptr_t{0xC0010000});
  // The address has already been changed when the error is returned, so the recorded status and
  // controller base show how each engine handles a failure that comes with a new value.
  return EFI_UNSUPPORTED;
}

// Not a gtest class itself, so it can be combined with TestWithParam of different parameter types.
class DifferentialFixture {
 protected:
  void Compare(const Scenario& scenario) {
    std::string why;
    auto image = ShippedImage(&why);
    // GTEST_SKIP returns from the enclosing function only, which must therefore return void. The
    // tests make Compare their last step so that nothing runs after a skip.
    if (image == nullptr) GTEST_SKIP() << why;
    const Observation host = Observe(scenario, Engine::kHost, nullptr);
    const Observation pe32 = Observe(scenario, Engine::kPe32, image);
    const std::vector<std::string> differences = Differences(host, pe32);
    // ADD_FAILURE does not stop the test, so the whole list is shown and not just its first line.
    for (const std::string& d : differences) ADD_FAILURE() << "host vs pe32: " << d;
  }
};

// ---- Every catalogue part boots identically -------------------------------

class CatalogueBootDifferential : public DifferentialFixture,
                                  public testing::TestWithParam<std::string> {};

// Everything but the chip keeps its default and there is no run function, so this compares the
// entry and the trigger with no flash calls after them.
TEST_P(CatalogueBootDifferential, Boot_CataloguePart_SameOnBothEngines) {
  Scenario scenario;
  scenario.name = GetParam();
  scenario.config = WithChip(GetParam().c_str());
  Compare(scenario);
}

// Names are taken from the catalogue at registration, so a part added there gets a boot test
// without a change here.
std::vector<std::string> CatalogueNames() {
  std::vector<std::string> names;
  for (const sim::ChipInfo& chip : sim::Catalogue()) names.push_back(chip.name);
  return names;
}

// gtest accepts only letters, digits and underscores in a parameter name and needs the names to be
// unique, so two parts must not differ in punctuation alone. The cast is needed because isalnum is
// undefined for negative char values.
std::string TestName(const std::string& raw) {
  std::string name;
  for (char c : raw) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(AllParts, CatalogueBootDifferential, testing::ValuesIn(CatalogueNames()),
                         [](const auto& info) { return TestName(info.param); });

// ---- Flash operations -------------------------------------------------------

std::vector<Scenario> OperationScenarios() {
  std::vector<Scenario> s;
  {
    Scenario x;
    x.name = "JedecErase64kProgram4k";
    // Fills 0x10000..0x2FFFF, twice the range that is erased, so an erase running past 0x1FFFF
    // would show in the final flash contents.
    x.prepare = [](sim::Board& b) { Fill(b, 0x10000, 0x20000, 1); };
    x.run = EraseProgramRead(0x10000, 0x10000, 4 * kKiB);
    s.push_back(x);
  }
  {
    // With the log keeping counts only, the board counts runs of busy polls
    // instead of making them: the counts and the time must still be the
    // image loop's (with the entry hooks off) and the host build's.
    Scenario x;
    x.name = "CountsOnlyLogBusyAtStart";
    sim::AddFault("busy-at-start=20000", x.config.faults);
    x.prepare = [](sim::Board& b) { Fill(b, 0x10000, 0x10000, 4); };
    x.run = [](engine::ModuleEngine& m, sim::Board& b, std::vector<std::string>& r) {
      // Detail is switched off before the erase, so the wire log no longer describes each poll;
      // the three counters recorded below bring that traffic into the comparison.
      b.set_wire_log_detail(false);
      b.ArmFaults();
      EraseProgramRead(0x10000, 0x10000, 4 * kKiB)(m, b, r);
      r.push_back(Result("ReadStatus.Count", b.opcode_count(0x05)));
      r.push_back(Result("Transactions", b.transaction_count()));
      r.push_back(Result("TscReads", b.tsc_reads()));
    };
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "EsmtSst25VfByteProgram";
    x.config = WithChip("SST25VF016B");
    x.prepare = [](sim::Board& b) { Fill(b, 0x1000, 0x1000, 2); };
    // 300 bytes from 0x1000 end at 0x112B, so the program crosses a 256-byte boundary.
    x.run = EraseProgramRead(0x1000, 0x1000, 300);
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "Sst25LfByteProgram";
    x.config = WithChip("SST25LF080A");
    x.prepare = [](sim::Board& b) { Fill(b, 0x2000, 0x1000, 3); };
    x.run = EraseProgramRead(0x2000, 0x1000, 100);
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "AtmelAdestoProtectedThenCleared";
    x.config = WithChip("AT26DF081A");
    x.config.power_on_status = 0x1C;
    x.prepare = [](sim::Board& b) { Fill(b, 0xF0000, 0x1000, 4); };
    x.run = [](engine::ModuleEngine& m, sim::Board& b, std::vector<std::string>& r) {
      // The same 4 KiB range is erased before and after ClearBlockProtection, so the results cover
      // both states of a part powered on with status 0x1C.
      r.push_back(Result("EraseRange.Protected", m.EraseRange(0xF0000, 0x1000, 0)));
      r.push_back(Result("ClearBlockProtection", m.ClearBlockProtection()));
      EraseProgramRead(0xF0000, 0x1000, 512)(m, b, r);
    };
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "FourByteAddressingAbove16MiB";
    x.config = WithChip("W25Q256JV");
    // 0x1010000 is 64 KiB above the 16 MiB mark and does not fit in three address bytes.
    x.prepare = [](sim::Board& b) { Fill(b, 0x1010000, 0x10000, 5); };
    x.run = EraseProgramRead(0x1010000, 0x10000, 1024);
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "FourByteModeAtPowerOn";
    x.config = WithChip("W25Q256JV");
    x.config.power_on_4byte = true;
    x.prepare = [](sim::Board& b) { Fill(b, 0x20000, 0x1000, 6); };
    // 0x20000 would fit in three address bytes, so what this scenario exercises is the mode and
    // not the range.
    x.run = EraseProgramRead(0x20000, 0x1000, 256);
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "Erase64kFallsBackTo4k";
    x.prepare = [](sim::Board& b) { Fill(b, 0x10000, 0x30000, 7); };
    x.run = [](engine::ModuleEngine& m, sim::Board& b, std::vector<std::string>& r) {
      // Set inside run, so the boot is not affected. The second erase hits another filled block
      // and shows whether the outcome of the first one changes later calls.
      b.flash().faults().ignore_erases = 3;
      r.push_back(Result("EraseRange", m.EraseRange(0x10000, 0x10000, 0)));
      r.push_back(Result("EraseRange.Later", m.EraseRange(0x30000, 0x10000, 0)));
    };
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "ReadsThroughWindowAndBySpi";
    x.config = WithChip("W25Q256JV");
    x.prepare = [](sim::Board& b) {
      Fill(b, 0x10000, 0x1000, 8);
      Fill(b, 0x1800000, 0x1000, 9);
    };
    x.run = [](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
      for (const auto& [address, memory] : std::vector<std::pair<uint32_t, uint8_t>>{
               {0xFF010003, 1}, {0x10003, 0}, {0x1800007, 0}, {0x80000000, 1}}) {
        // The filling marks bytes that the read leaves alone; they enter the sum below, so a read
        // that stops early on one engine alone changes it.
        std::vector<uint8_t> bytes(333, 0x5A);
        uint32_t length = static_cast<uint32_t>(bytes.size());
        m.ReadFlash(address, bytes.data(), &length, memory);
        uint32_t sum = 0;
        // The sum depends on byte order and wraps modulo 2^32: bytes 1, 2 give 33, while 2, 1 give
        // 63.
        for (uint8_t v : bytes) sum = sum * 31 + v;
        r.push_back(Result("ReadFlash.Length", length));
        r.push_back(Result("ReadFlash.Sum", sum));
      }
    };
    s.push_back(x);
  }
  // What the module resolves a CPU address to, inside, below, above and
  // across the window, on the default 16 MiB window and on a 32 MiB one: the
  // offset flashsim's --memory warning names.
  for (const auto& [name, start_reg] : std::vector<std::pair<const char*, uint16_t>>{
           {"AddressResolution", 0xFF00}, {"AddressResolution32MiBWindow", 0xFE00}}) {
    Scenario x;
    x.name = name;
    x.config = WithChip("W25Q256JV");
    // The register value is the upper half of the window's first address: 0xFF00 means 0xFF000000,
    // 16 MiB below 4 GiB, and 0xFE00 means 0xFE000000, 32 MiB below.
    x.config.window_start_reg = start_reg;
    x.run = [](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
      // 0xFEFFFFF0 is 16 bytes below the smaller window but inside the larger one, and 0xFD000000
      // is below both.
      for (uint32_t address : {0xFE000000u, 0xFEFFFFF0u, 0xFE123456u, 0xFF000000u, 0xFFFFFFFFu,
                               0xFD000000u, 0x80000000u, 0x00000000u}) {
        r.push_back(Result("ToFlashOffset", m.ToFlashOffset(address)));
      }
    };
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "ByMemoryAddressAndOtherSlots";
    x.prepare = [](sim::Board& b) { Fill(b, 0x40000, 0x2000, 10); };
    x.run = [](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
      // With the default window at 0xFF000000 this address is flash offset 0x40000. The next call
      // erases the second filled sector, at 0x41000, by its memory address.
      r.push_back(Result("EraseSector", m.EraseSector(0xFF040000)));
      r.push_back(Result("EraseRange.Memory", m.EraseRange(0xFF041000, 0x1000, 1)));
      // 0x40800 is in the middle of a 4 KiB sector; whatever status comes back only has to match.
      r.push_back(Result("EraseRange.Unaligned", m.EraseRange(0x40800, 0x1000, 0)));
      std::vector<uint8_t> data = Pattern(70, 11);
      // Pattern never yields 0xFF, so this is the only such byte in the data.
      data[10] = 0xFF;
      uint32_t length = static_cast<uint32_t>(data.size());
      // 70 bytes from 0xF0 put 16 before the 256-byte boundary and 54 after it.
      r.push_back(Result("ProgramFlash.Memory", m.ProgramFlash(0xFF0400F0, data.data(), &length, 1)));
      r.push_back(Result("ProgramFlash.Length", length));
      m.SetWriteEnabledFlag();
      // Read between set and clear, since the globals captured at the end of the run show only the
      // cleared state.
      r.push_back(Result("WriteEnabled", m.Globals().write_enabled_flag));
      m.ClearWriteEnabledFlag();
      m.NoOperation();
      std::vector<uint32_t> sizes;
      r.push_back(Result("GetEraseBlockSizes", m.GetEraseBlockSizes(&sizes)));
      // Recording the sizes one by one compares their order and number too.
      for (uint32_t size : sizes) r.push_back(Result("EraseBlockSize", size));
    };
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "ConvertPointersThenReadBySpi";
    x.config = WithChip("W25Q256JV");
    x.prepare = [](sim::Board& b) { Fill(b, 0x1800000, 0x100, 16); };
    x.run = [](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
      // The host run goes first and leaves its counts here, so without the reset the second run
      // would report two runs' calls.
      gConvert = {};
      // Zero-initialised, so ConvertPointer, set below, is the only service a module can call
      // through this table.
      EFI_RUNTIME_SERVICES services{};
      services.Hdr.Signature = 0x56524553544e5552ull;
      services.ConvertPointer = RecordingConvertPointer;
      r.push_back(Result("ConvertPointers", m.ConvertPointers(&services)));
      r.push_back(Result("ConvertPointer.Calls", gConvert.calls));
      r.push_back(Result("ConvertPointer.Disposition", gConvert.disposition));
      r.push_back(Result("ConvertPointer.Before", gConvert.before));
      // Recorded before the read, so a failed read can be set against the base address that was in
      // use.
      r.push_back(Result("SpiControllerBase", m.Globals().spi_controller_base));
      std::vector<uint8_t> bytes(16, 0);
      uint32_t length = 16;
      m.ReadFlash(0x1800000, bytes.data(), &length, 0);  // beyond the window: by SPI
      r.push_back(Result("ReadFlash.Length", length));
      // A pattern's bytes depend only on index and seed, so these 16 equal the start of the 256
      // bytes filled with seed 16.
      r.push_back(Result("ReadFlash.Match", bytes == Pattern(16, 16)));
    };
    s.push_back(x);
  }
  // Program data that is 0xFF: whole 64-byte chunks (nothing to send) and
  // chunks with 0xFF among other bytes, on erased flash and over data.
  for (const auto& [name, chip, offset] : std::vector<std::tuple<const char*, const char*, uint32_t>>{
           {"ProgramAllOnesChunks", "W25Q128JV", 0x90000},
           {"ProgramAllOnesChunksAbove16MiB", "W25Q256JV", 0x1090000},
           {"ProgramAllOnesBytewise", "SST25VF016B", 0x90000}}) {
    Scenario x;
    x.name = name;
    x.config = WithChip(chip);
    // Only the second target, 0x1000 further on, gets old data; the first pass programs flash that
    // the scenario has not filled.
    x.prepare = [offset](sim::Board& b) { Fill(b, offset + 0x1000, 0x100, 17); };
    x.run = [offset](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
      for (const uint32_t at : {offset, offset + 0x1000}) {
        std::vector<uint8_t> data(256, 0xFF);  // chunks 0 and 2 all 0xFF, 1 and 3 mixed
        // Writes 64, 67 and so on up to 127, leaving two 0xFF bytes between neighbouring values.
        for (uint32_t i = 64; i < 128; i += 3) data[i] = static_cast<uint8_t>(i);
        data[192] = 0x00;
        uint32_t length = static_cast<uint32_t>(data.size());
        // The returned length is taken as the bytes still to do: if it comes back as 64, `done` is
        // 192 and the next call resumes there. The limit of eight calls ends the loop when an
        // engine makes no progress.
        for (int call = 0; call < 8 && length != 0; ++call) {
          const uint32_t done = static_cast<uint32_t>(data.size()) - length;
          r.push_back(Result("ProgramFlash",
                             m.ProgramFlash(at + done, data.data() + done, &length, 0)));
          r.push_back(Result("ProgramFlash.Length", length));
        }
      }
    };
    s.push_back(x);
  }
  // Erases of each step size above 16 MiB on a 4-byte part, in 3-byte and
  // in 4-byte mode at power-on.
  for (const bool four_byte : {false, true}) {
    Scenario x;
    x.name = four_byte ? "ErasesAbove16MiBIn4ByteMode" : "ErasesAbove16MiB";
    x.config = WithChip("W25Q256JV");
    x.config.power_on_4byte = four_byte;
    // Fills the last 128 KiB of the 32 MiB part, 0x1FE0000 to 0x1FFFFFF.
    x.prepare = [](sim::Board& b) { Fill(b, 0x1FE0000, 0x20000, 18); };
    x.run = [](engine::ModuleEngine& m, sim::Board&, std::vector<std::string>& r) {
      r.push_back(Result("EraseRange.4k", m.EraseRange(0x1FE3000, 0x1000, 0)));
      r.push_back(Result("EraseRange.64k", m.EraseRange(0x1FF0000, 0x10000, 0)));
      // Crosses the 64 KiB boundary at 0x1FF0000 with 4 KiB on each side; the upper half was
      // already erased by the call before.
      r.push_back(Result("EraseRange.Mixed", m.EraseRange(0x1FEF000, 0x2000, 0)));
    };
    s.push_back(x);
  }
  // The P-state registers at the divisor and multiplier limits and just past
  // them: the stall lengths of an erase and a program follow the frequency.
  for (const auto& [name, p0] : std::vector<std::pair<const char*, uint64_t>>{
           {"PStateDivisor0", (1ull << 63) | (0ull << 8) | 100},
           {"PStateDivisor7", (1ull << 63) | (7ull << 8) | 100},
           {"PStateDivisor8MultiplierMax", (1ull << 63) | (8ull << 8) | 255},
           {"PStateDivisor60", (1ull << 63) | (60ull << 8) | 100},
           {"PStateDivisor61", (1ull << 63) | (61ull << 8) | 100},
           {"PStateDivisor63Multiplier0", (1ull << 63) | (63ull << 8) | 0},
           {"PStateMultiplier1", (1ull << 63) | (8ull << 8) | 1},
           {"PStateUpperBitsSet", ~0ull},
           {"PStateNoneEnabled", 0}}) {
    Scenario x;
    x.name = name;
    x.config.pstate_msrs[0] = p0;
    // The second P-state stays enabled with divisor 10 and multiplier 50, except in the all-zero
    // case, where it is zero too so that neither of the two is enabled.
    x.config.pstate_msrs[1] = p0 == 0 ? 0 : (1ull << 63) | (10ull << 8) | 50;
    x.prepare = [](sim::Board& b) { Fill(b, 0xA0000, 0x1000, 19); };
    x.run = EraseProgramRead(0xA0000, 0x1000, 100);
    s.push_back(x);
  }
  // The Setup variable's size and the value of its bytes.
  for (const uint32_t size : {0u, 237u, 238u, 239u, 1134u}) {
    for (const uint8_t value : {0x00, 0x01, 0x05, 0xFF}) {
      Scenario x;
      // The value appears in decimal, so 0xFF at size 238 is named SetupSize238Bytes255.
      x.name = "SetupSize" + std::to_string(size) + "Bytes" + std::to_string(value);
      x.setup = std::vector<uint8_t>(size, value);
      s.push_back(x);
    }
  }
  // The Setup option.
  {
    Scenario x;
    x.name = "SetupByte238Five";
    // The neighbouring byte 237 gets a different value, so reading one index too low would find 9
    // and not 5.
    x.setup = std::vector<uint8_t>(1134, 0);
    (*x.setup)[237] = 9;
    (*x.setup)[238] = 5;
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "SetupMissing";
    x.setup.reset();
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "SetupTooLong";
    // One byte more than the 1134 that the other scenarios use by default.
    x.setup = std::vector<uint8_t>(1135, 0);
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "SetupShort";
    x.setup = std::vector<uint8_t>(100, 0);
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "NoVariablePpi";
    // The variable itself is still stored on the board, because Observe sets it whether or not the
    // PPI is installed.
    x.variable_ppi = false;
    s.push_back(x);
  }
  // Faults of the board.
  {
    Scenario x;
    x.name = "ControllerStuckBusy";
    x.trigger = false;
    // Set in prepare and not in run, so the entry itself already meets the fault.
    x.prepare = [](sim::Board& b) { b.set_controller_stuck_busy(true); };
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "ControllerNeverCompletes";
    x.trigger = false;
    x.prepare = [](sim::Board& b) { b.set_controller_never_completes(true); };
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "ProgramsIgnored";
    x.run = [](engine::ModuleEngine& m, sim::Board& b, std::vector<std::string>& r) {
      // Set after the boot, so the entry runs on a working part and only the program below is
      // affected.
      b.flash().faults().ignore_programs = -1;
      std::vector<uint8_t> data = Pattern(200, 12);
      uint32_t length = 200;
      r.push_back(Result("ProgramFlash", m.ProgramFlash(0x50000, data.data(), &length, 0)));
      r.push_back(Result("ProgramFlash.Length", length));
    };
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "ErasesNeverVerify";
    x.prepare = [](sim::Board& b) { Fill(b, 0x60000, 0x2000, 13); };
    x.run = [](engine::ModuleEngine& m, sim::Board& b, std::vector<std::string>& r) {
      // Both filled sectors keep their data under this fault, and the final flash comparison
      // covers them.
      b.flash().faults().ignore_erases = -1;
      r.push_back(Result("EraseRange", m.EraseRange(0x60000, 0x2000, 0)));
    };
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "PartStuckBusyAfterBoot";
    // Without the trigger PPI, the erase is the only work after the entry.
    x.trigger = false;
    x.run = [](engine::ModuleEngine& m, sim::Board& b, std::vector<std::string>& r) {
      b.flash().faults().stuck_busy = true;
      r.push_back(Result("EraseRange", m.EraseRange(0x70000, 0x1000, 0)));
    };
    s.push_back(x);
  }
  {
    Scenario x;
    x.name = "NoCacheLineFlush";
    // Clears all CPUID leaf 1 EDX feature bits, including the one for CLFLUSH. The cache counters
    // in the Observation then show how each engine maintains the cache without it.
    x.config.cpuid1_edx = 0;
    x.prepare = [](sim::Board& b) { Fill(b, 0x8000, 0x1000, 14); };
    x.run = EraseProgramRead(0x8000, 0x1000, 64);
    s.push_back(x);
  }
  return s;
}

class OperationDifferential : public DifferentialFixture,
                              public testing::TestWithParam<Scenario> {};

TEST_P(OperationDifferential, Scenario_BothEngines_SameBusCyclesAndState) { Compare(GetParam()); }

// Every fault of the board's catalogue, armed after the boot, under an erase,
// a program and a read-back; power loss stops the run where it strikes, on
// both engines at the same command.
struct FaultCase {
  // The fault text is parsed by sim::AddFault, while the name becomes the test's suffix and so
  // must be unique and made of letters, digits or underscores.
  const char* fault;
  const char* name;
  // A hung controller makes every command wait out all its polls (tens of
  // millions of stalls for an erase): those faults get one SPI read only.
  bool read_only = false;
};

// Without this gtest would print the struct as raw bytes in its messages.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.fault; }

class FaultDifferential : public DifferentialFixture, public testing::TestWithParam<FaultCase> {};

// The fault is put in the configuration before the board is built, and ArmFaults is called first
// thing in run, after the boot. The lambda is chosen by read_only: a single SPI read, or the full
// erase, program and read-back.
TEST_P(FaultDifferential, Fault_ArmedAfterBoot_SameOnBothEngines) {
  Scenario x;
  x.name = GetParam().name;
  sim::AddFault(GetParam().fault, x.config.faults);
  // Fills two sectors although only the first is erased, so damage beyond the target shows in the
  // flash contents.
  x.prepare = [](sim::Board& b) { Fill(b, 0x30000, 0x2000, 15); };
  if (GetParam().read_only) {
    // Copies only the chip. Assigning the whole configuration would drop the fault added above.
    x.config.chip = WithChip("W25Q256JV").chip;
    x.trigger = false;
    x.run = [](engine::ModuleEngine& m, sim::Board& b, std::vector<std::string>& r) {
      b.ArmFaults();
      std::vector<uint8_t> bytes(100, 0x11);
      uint32_t length = 100;
      m.ReadFlash(0x1800000, bytes.data(), &length, 0);  // beyond the window: by SPI
      r.push_back(Result("ReadFlash.Length", length));
      // Tells fetched data from the 0x11 filling, which stays in place if the read delivers
      // nothing.
      r.push_back(Result("ReadFlash.First", bytes[0]));
    };
    return Compare(x);
  }
  x.run = [](engine::ModuleEngine& m, sim::Board& b, std::vector<std::string>& r) {
    b.ArmFaults();
    // Catching here lets Observe still take its snapshot. Each call records its result after
    // returning, so an interrupted call leaves no entry and "power lost" marks how far the run
    // got.
    try {
      EraseProgramRead(0x30000, 0x1000, 300)(m, b, r);
      r.push_back(Result("ClearBlockProtection", m.ClearBlockProtection()));
    } catch (const sim::PowerLoss&) {
      r.push_back("power lost");
    }
  };
  Compare(x);
}

// The stuck bits at 0x30010 and 0x30020 lie inside the 300 bytes programmed from 0x30000, so both
// the erase and the program touch them.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultDifferential,
    testing::Values(FaultCase{"busy-at-start=20000", "BusyAtStart"},
                    FaultCase{"never-ready", "NeverReady"}, FaultCase{"status=0x00", "StatusZero"},
                    FaultCase{"status=0xFF", "StatusOnes", true},
                    FaultCase{"status=random", "StatusRandom"},
                    FaultCase{"wel-stuck", "WelStuck"},
                    FaultCase{"erase-ignored=once", "EraseIgnoredOnce"},
                    FaultCase{"program-ignored=always", "ProgramIgnoredAlways"},
                    FaultCase{"partial-erase", "PartialErase"},
                    FaultCase{"partial-program", "PartialProgram"},
                    FaultCase{"stuck0=0x30010:3", "Stuck0"},
                    FaultCase{"stuck1=0x30020:0", "Stuck1"},
                    FaultCase{"controller-stuck", "ControllerStuck", true},
                    FaultCase{"controller-never-done", "ControllerNeverDone", true},
                    FaultCase{"line-size=128", "LineSize128"},
                    FaultCase{"no-cache-maintenance", "NoCacheMaintenance"},
                    FaultCase{"power-loss=3", "PowerLoss"},
                    FaultCase{"status-flicker", "StatusFlicker"},
                    FaultCase{"controller-error=once", "ControllerErrorOnce"},
                    FaultCase{"reset-after=4", "ResetAfter"},
                    FaultCase{"slow-erase=3", "SlowErase"},
                    FaultCase{"tsc-hz=1000000000", "TscHz"},
                    FaultCase{"window-remap=FE00:FFFF", "WindowRemap"},
                    // From power-on: the boot on both engines hears it.
                    FaultCase{"jedec-second=C22018", "JedecSecond"}),
    [](const auto& info) { return std::string(info.param.name); });

// Scenario names are used unchanged, without TestName, so each one added above must be unique and
// contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Operations, OperationDifferential,
                         testing::ValuesIn(OperationScenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace emu_test
