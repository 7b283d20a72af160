// The run of one device command: the board and the module booted on it, and
// every output the run owns: the report (JSON streamed, or text), the wire
// tap with --wire-log and the JSON "spi" list, --vcd, the progress bar, the
// write-back of --image and --state, and the end of a run a power loss cut short.
//
// A command's run function asks it to boot, to operate, and to report the
// command's record (Results.h); the order of what is printed, and what every
// device command's report starts and ends with, live here.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "pi/PiBase.h"
#include "tools/flashsim/CommandLine.h"
#include "tools/flashsim/Diagnosis.h"
#include "tools/flashsim/Inputs.h"
#include "tools/flashsim/Results.h"
#include "tools/flashsim/Session.h"
#include "tools/flashsim/VcdWriter.h"
#include "tools/flashsim/WireTap.h"

namespace flashsim {

class RunContext {
 public:
  RunContext(const CommandLine& line, std::ostream& out, std::ostream& err,
             const Environment& environment, Prepared prepared);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // Boots the module, with the boot's transactions going to --wire-log and
  // --vcd. False (after a message) when one of them cannot be opened.
  bool Boot();

  [[nodiscard]] bool identified() { return !boot_fault_ && session_.device() != nullptr; }
  // What the engine stopped the module with at boot, if it did: no part is
  // identified then, and NoDevice ends the run as the stop.
  [[nodiscard]] const std::optional<std::string>& boot_fault() const { return boot_fault_; }
  engine::ModuleEngine* device() { return session_.device(); }
  sim::Board& board() { return session_.board(); }
  const BootRecord& boot() const { return session_.boot(); }
  // The JSON report is printed (--json, and not --quiet).
  bool json() const { return line_.board.json && !line_.board.quiet; }
  Prepared& prepared() { return prepared_; }
  // Where the report goes: standard output; standard error when an output
  // (--out -, --vcd -, --wire-log -) takes standard output; nowhere with
  // --quiet.
  std::ostream& report() { return *report_; }
  std::ostream& err() { return err_; }
  // The raw standard output, for an output file of "-".
  std::ostream& out() { return out_; }

  // A warning on standard error (not with --quiet) and in the JSON.
  void Warn(const std::string& warning);

  // Warns when a CPU address range given with --memory leaves the ROM window:
  // the module then folds it to some flash offset.
  void CheckMemoryRange(uint32_t address, uint32_t length);

  // Prints the JSON head, then runs `operation` with the board's faults
  // armed and its transactions going to the JSON "spi" list, the folded text
  // listing (`fold`), --wire-log and the progress bar (`progress_label`
  // null: none; `address_progress`: moved by the addresses on the wire).
  Capture Operate(const std::function<void()>& operation, const char* progress_label,
                  uint64_t progress_total, bool address_progress, bool fold);
  ProgressBar* progress() { return progress_ ? &*progress_ : nullptr; }

  // Keeps the array's bytes [offset, offset + length) as they are now, before
  // the operation, for a failure's reason (View's `before`).
  void KeepBefore(uint32_t offset, uint32_t length);
  // The board as a failure's reason reads it.
  BoardView View(const Capture* capture);
  // The flash offset a CPU address or flash offset of the command line names,
  // as the chipset decodes the window (for reasons and warnings).
  uint32_t FlashOffsetOf(uint32_t address);

  // Prints a record after Operate, writes the files back and returns the
  // exit status.
  template <class Result>
  int Report(const Result& result) {
    if (json()) return FinishJson(ToJson(result), result);
    PrintBootSummary(report(), boot());
    PrintText(report(), result, folded());
    PrintTail(report(), result.reason_in_text ? result.reason : std::nullopt);
    return Close(result.exit_status);
  }
  // boot's record: no operation ran.
  int Report(const BootResult& result);

  // The end of a run whose operation a power loss or the engine
  // (Capture::engine_fault) cut short (after Operate): the image keeps what
  // the part had done, and the run fails. The JSON is
  // the command's record with a null result (Results.h); the text gives the
  // write's blocks done and where it stopped.
  template <class Result>
  int PowerLost(Result& result) {
    result.reason = PowerLostReason(result.capture);
    result.exit_status = kExitFailed;
    err() << "flashsim: " << *result.reason << "\n";
    if (json()) return FinishJson(ToJson(result), result);
    PrintBootSummary(report(), boot());
    if constexpr (std::is_same_v<Result, WriteResult>) PrintText(report(), result, nullptr);
    report() << "reason: " << *result.reason << "\n";
    return Close(kExitFailed);
  }
  // The end of a run without a part identified: the command needs one. Its
  // record keeps the command's members, what the inputs said filled in and
  // the rest null, as every run of the command has them.
  // A module the engine stopped at boot ends the same way, its error
  // "module stopped".
  template <typename Result>
  int NoDevice(Result result) {
    result.exit_status = kExitFailed;
    if (boot_fault_) {
      result.capture.engine_fault = *boot_fault_;
      result.reason = StoppedReason(*boot_fault_);
      err() << "flashsim: " << *result.reason << "\n";
    } else {
      result.capture.not_run = true;
      result.reason = UnidentifiedReason(boot(), "no flash part was identified at boot");
      err() << "flashsim: " << *result.reason << "; '" << line_.command << "' needs one\n";
    }
    std::string flush_error;
    tap_.Flush(flush_error);
    if (json()) return NoDeviceJson(ToJson(result), *result.reason);
    PrintBootSummary(report(), boot());
    report() << "reason: " << *result.reason << "\n";
    return Close(kExitFailed);
  }
  // The end of a boot the engine stopped (engine::EngineFault): the boot's
  // record with a null result. A device command ends as NoDevice, and one
  // stopped in its operation as PowerLost.
  int Stopped(const std::string& fault);
  [[nodiscard]] std::string StoppedReason(const std::string& fault) const;

 private:
  // --vcd: opens the file and puts the trace on the tap, so that it sees the
  // whole run from the boot on.
  bool StartTrace();
  const FoldedLog* folded() const { return folded_ ? &*folded_ : nullptr; }
  std::string PowerLostReason(const Capture& capture) const;
  // NoDevice's JSON: the head, the command's members, the tail.
  int NoDeviceJson(Json body, const std::string& reason);
  // The members every device command's JSON ends with.
  void AddTail(Json& tail, const std::optional<std::string>& reason);
  // The lines every device command's text ends with.
  void PrintTail(std::ostream& out, const std::optional<std::string>& reason);
  // Closes the JSON object that Operate opened with `body` and the tail.
  int FinishJson(Json body, const OperationResult& result);
  // Writes --image and --state back and completes --wire-log and --vcd.
  int Close(int status);
  bool WriteState(std::string& error);

  const CommandLine& line_;
  std::ostream& out_;
  std::ostream& err_;
  std::ostream null_{nullptr};  // --quiet's report: takes everything, prints nothing
  std::ostream* report_ = nullptr;
  const Environment& environment_;
  Prepared prepared_;
  Session session_;
  WireTap tap_;
  std::optional<FoldedLog> folded_;
  std::optional<ProgressBar> progress_;
  std::vector<std::string> warnings_;
  std::string wire_log_error_;
  WireEvidence evidence_;  // the operation's status reads, for a failure's reason
  std::vector<uint8_t> before_;  // KeepBefore's bytes
  uint32_t before_offset_ = 0;
  std::optional<VcdWriter> vcd_;
  std::string vcd_error_;
  std::optional<std::string> boot_fault_;  // the engine's line when it stopped the boot
};

}  // namespace flashsim
