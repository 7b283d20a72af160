// The scenario runner and the comparison of two runs.
#include "Differential.h"

#include <cstdio>
#include <filesystem>

#include <cstring>

namespace emu_test {
namespace {

// Each run gets its own simulated board: Observe applies the scenario's setup, boots one engine on
// the board, makes the scenario's calls and copies what is left into an Observation. Differences
// then takes two such snapshots and returns one text line for each quantity that disagrees. The
// logs are cleared and the clock is sampled between setup and boot, so preparation does not show
// up in the comparison. The image for the emulated engine is loaded once per process and shared by
// later runs.
uint8_t gTriggerPayload = 0;
constexpr EFI_GUID kSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kSetupTriggerGuid = {
    0x60DB76A0, 0x5D55, 0x47BB, {0x97, 0x0F, 0x34, 0xD8, 0xD0, 0xBE, 0x36, 0x9E}};

using emu::Hex;

// Prints at most 16 bytes and then the full count, so a long transfer stays on one line: 300 bytes
// give 32 hex digits followed by "...(300)".
std::string Bytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < 16; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    text += b;
  }
  if (bytes.size() > 16) text += "...(" + std::to_string(bytes.size()) + ")";
  return text;
}

// A transaction without an address prints "-", which keeps it distinct from one sent to address 0.
std::string Describe(const sim::SpiTransaction& t) {
  return Hex(t.opcode) + " addr " + (t.address ? Hex(*t.address) : "-") + "/" +
         std::to_string(t.address_bytes) + " tx " + Bytes(t.tx) + " rx " + Bytes(t.rx) + " @" +
         std::to_string(t.start_ns) + ".." + std::to_string(t.end_ns);
}

// Walks the common prefix and reports only the first unequal entry, because one extra or missing
// entry would shift all those after it. For {1,2,3} against {1,9} the output is a single line
// about index 1, with nothing about the lengths.
template <typename T, typename Same, typename Show>
void CompareLists(const char* what, const std::vector<T>& a, const std::vector<T>& b, Same same,
                  Show show, std::vector<std::string>& out) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (!same(a[i], b[i])) {
      out.push_back(std::string(what) + "[" + std::to_string(i) + "]: " + show(a[i]) + " vs " +
                    show(b[i]));
      return;
    }
  }
  // Reached only when the shorter list is a prefix of the longer one, so the counts are then the
  // whole difference.
  if (a.size() != b.size())
    out.push_back(std::string(what) + ": " + std::to_string(a.size()) + " vs " +
                  std::to_string(b.size()) + " entries");
}

}  // namespace

// The path is fixed at compile time by a macro; an empty string means that no image was
// configured, and ShippedImage tests for exactly that.
std::string ShippedImagePath() {
#ifdef FLASHPEIM_TEST_IMAGE
  return FLASHPEIM_TEST_IMAGE;
#else
  return "";
#endif
}

std::shared_ptr<const emu::Pe32Module> ShippedImage(std::string* why) {
  // Must be declared before `image`, whose initializer writes to it. It stays empty when a path is
  // configured, so `why` is overwritten with an empty string in that case.
  static std::string reason;
  // A function-local static runs its initializer on the first call only, so later calls get the
  // same module. It is const because the runs share it.
  static const std::shared_ptr<const emu::Pe32Module> image =
      []() -> std::shared_ptr<const emu::Pe32Module> {
    const std::string path = ShippedImagePath();
    if (path.empty()) {
      reason = "this tree was configured without the firmware image (no clang/lld-link)";
      return nullptr;
    }
    return emu::Pe32Module::Load(path);
  }();
  if (why != nullptr) *why = reason;
  return image;
}

std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  // The remainder keeps each value in 0..250, so no byte looks like erased flash. With seed 3 the
  // bytes start 3, 10, 17, and index 36 gives 255 % 251 = 4.
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
  return bytes;
}

// The image is used only for Engine::kPe32, so a host run may pass null. The setup order matters:
// PPIs and the variable first, then the scenario's own preparation, then the engine.
Observation Observe(const Scenario& scenario, Engine which,
                    std::shared_ptr<const emu::Pe32Module> image, emu::EmulatorOptions options) {
  sim::Board board(scenario.config);
  sim::PeiFoundation& pei = board.pei();
  if (scenario.variable_ppi) pei.InstallVariablePpi();
  if (scenario.pcd_ppi) pei.InstallPcdPpi();
  // An empty optional leaves the variable unset, while an optional holding a zero-length vector
  // still stores one with no bytes; the two are separate scenarios.
  if (scenario.setup) pei.SetVariable(u"Setup", kSetupVariableGuid, *scenario.setup);
  // Runs before the engine is built, so the engine finds the flash contents and board faults
  // already in place.
  if (scenario.prepare) scenario.prepare(board);
  std::unique_ptr<engine::ModuleEngine> engine =
      which == Engine::kHost ? engine::MakeHostEngine(board)
                             : emu::MakePe32Engine(std::move(image), board, options);
  board.clear_logs();
  pei.clear_logs();
  // The clock is not reset with the logs, so the modelled time is later taken as the distance from
  // this point.
  const uint64_t start = board.clock().now_ns();

  Observation o;
  o.entry_status = engine->Boot();
  // The trigger PPI is installed between the entry and the scenario's calls, so anything it sets
  // off belongs to the compared run.
  if (scenario.trigger) pei.InstallPpi(kSetupTriggerGuid, &gTriggerPayload);
  // An exception leaving this call would skip the snapshot below. A scenario that expects
  // sim::PowerLoss therefore has to catch it inside its own lambda.
  if (scenario.run) scenario.run(*engine, board, o.results);

  o.globals = engine->Globals();
  o.wire = board.wire_log();
  o.io = board.io_log();
  o.locate = pei.locate_ppi_calls();
  o.get_variable = pei.get_variable_calls();
  o.set_bool = pei.set_bool_calls();
  o.pcd = pei.pcd();
  o.notifications_run = pei.notifications_run();
  o.notification_results = pei.notification_results();
  o.modeled_ns = board.clock().now_ns() - start;
  o.pauses = board.pauses();
  o.msr_reads = board.msr_read_count();
  o.cpuids = board.cpuid_count();
  o.cache = board.cache_stats();
  o.flash = board.flash().contents();
  return o;
}

// Keeps going after a mismatch, so one call can report several quantities, each with at most one
// line. Values of `a` are printed before those of `b`.
std::vector<std::string> Differences(const Observation& a, const Observation& b) {
  std::vector<std::string> out;
  auto scalar = [&](const char* what, uint64_t x, uint64_t y) {
    if (x != y) out.push_back(std::string(what) + ": " + Hex(x) + " vs " + Hex(y));
  };
  scalar("entry status", a.entry_status, b.entry_status);
  CompareLists("results", a.results, b.results, std::equal_to<>(),
               [](const std::string& s) { return s; }, out);
  const engine::ModuleGlobals& g = a.globals;
  const engine::ModuleGlobals& h = b.globals;
  scalar("gRomWindow.Base", g.rom_base, h.rom_base);
  scalar("gRomWindow.Size", g.rom_size, h.rom_size);
  scalar("gDetectedDevice set", g.detected, h.detected);
  scalar("gFlashId", g.flash_id, h.flash_id);
  scalar("gFlashSize", g.flash_size, h.flash_size);
  scalar("ProgramGranule", g.program_granule, h.program_granule);
  scalar("EraseBlockSize", g.erase_block_size, h.erase_block_size);
  // Both names are optional, so an unset name equals another unset one but differs from an empty
  // string.
  if (g.part_name != h.part_name)
    out.push_back("PartName: " + g.part_name.value_or("(null)") + " vs " +
                  h.part_name.value_or("(null)"));
  if (g.active_command_set != h.active_command_set) out.push_back("gActiveCommandSet differs");
  scalar("gErase64kAllowed", g.erase_64k_allowed, h.erase_64k_allowed);
  scalar("gWriteEnabledFlag", g.write_enabled_flag, h.write_enabled_flag);
  scalar("gEraseBlockSizeCell", g.erase_block_size_cell, h.erase_block_size_cell);
  scalar("gSpiControllerBase", g.spi_controller_base, h.spi_controller_base);
  // Start and end times are part of equality: the same bytes sent one nanosecond later count as a
  // difference.
  CompareLists(
      "wire log", a.wire, b.wire,
      [](const sim::SpiTransaction& x, const sim::SpiTransaction& y) {
        return x.opcode == y.opcode && x.address_bytes == y.address_bytes &&
               x.address == y.address && x.tx == y.tx && x.rx == y.rx &&
               x.start_ns == y.start_ns && x.end_ns == y.end_ns;
      },
      Describe, out);
  CompareLists(
      "port log", a.io, b.io,
      [](const sim::PortAccess& x, const sim::PortAccess& y) {
        return x.port == y.port && x.write == y.write && x.value == y.value &&
               x.time_ns == y.time_ns;
      },
      [](const sim::PortAccess& p) {
        return Hex(p.port) + (p.write ? " <- " : " -> ") + Hex(p.value) + " @" +
               std::to_string(p.time_ns);
      },
      out);
  // The GUIDs are compared over all their bytes, but the text shows only Data1 and the status. A
  // mismatch in the instance or in the rest of the GUID can thus print two equal-looking sides.
  CompareLists(
      "LocatePpi calls", a.locate, b.locate,
      [](const sim::LocatePpiCall& x, const sim::LocatePpiCall& y) {
        return std::memcmp(&x.guid, &y.guid, sizeof x.guid) == 0 && x.instance == y.instance &&
               x.status == y.status;
      },
      [](const sim::LocatePpiCall& c) { return Hex(c.guid.Data1) + " -> " + Hex(c.status); },
      out);
  // The variable name is compared but not printed, so a line with equal sizes and status on both
  // sides points to different names.
  CompareLists(
      "GetVariable calls", a.get_variable, b.get_variable,
      [](const sim::GetVariableCall& x, const sim::GetVariableCall& y) {
        return x.name == y.name && x.data_size_in == y.data_size_in &&
               x.data_size_out == y.data_size_out && x.status == y.status;
      },
      [](const sim::GetVariableCall& c) {
        return std::to_string(c.data_size_in) + "/" + std::to_string(c.data_size_out) + " -> " +
               Hex(c.status);
      },
      out);
  CompareLists(
      "SetBool calls", a.set_bool, b.set_bool,
      [](const sim::SetBoolCall& x, const sim::SetBoolCall& y) {
        return x.token == y.token && x.value == y.value && x.status == y.status;
      },
      [](const sim::SetBoolCall& c) { return std::to_string(c.token) + "=" + Hex(c.value); },
      out);
  if (a.pcd != b.pcd) out.push_back("PCD database differs");
  scalar("notifications run", a.notifications_run, b.notifications_run);
  CompareLists("notification results", a.notification_results, b.notification_results,
               std::equal_to<>(), [](EFI_STATUS s) { return Hex(s); }, out);
  scalar("modelled time (ns)", a.modeled_ns, b.modeled_ns);
  scalar("pauses", a.pauses, b.pauses);
  scalar("MSR reads", a.msr_reads, b.msr_reads);
  scalar("CPUID", a.cpuids, b.cpuids);
  scalar("line flushes", a.cache.line_flushes, b.cache.line_flushes);
  scalar("whole-cache write-backs", a.cache.whole_flushes, b.cache.whole_flushes);
  scalar("fences", a.cache.fences, b.cache.fences);
  scalar("line fills", a.cache.line_fills, b.cache.line_fills);
  // The sizes are checked first because the loop below indexes both vectors by the length of `a`.
  if (a.flash.size() != b.flash.size()) {
    out.push_back("flash sizes differ");
  } else {
    for (size_t i = 0; i < a.flash.size(); ++i) {
      if (a.flash[i] != b.flash[i]) {
        out.push_back("flash contents differ first at " + Hex(i));
        break;
      }
    }
  }
  return out;
}

}  // namespace emu_test
