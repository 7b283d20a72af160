// One device command's run: its board, its outputs and its report.
#include "tools/flashsim/RunContext.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace flashsim {
namespace {

// The outputs that may take standard output.
constexpr std::optional<OutputFile> Prepared::*kOutputs[] = {&Prepared::out_file,
                                                             &Prepared::wire_log, &Prepared::vcd};

// Runs the operation with the board's faults armed and the log keeping
// nothing: every transaction goes to the observer the run has set, so memory
// does not grow with the run. A power loss stops the operation where it was;
// the part keeps what it had done.
Capture Run(sim::Board& board, const std::function<void()>& operation) {
  board.clear_logs();
  board.set_wire_log_detail(false);
  const uint64_t start_ns = board.clock().now_ns();
  board.ArmFaults();
  Capture capture;
  capture.faults = sim::DescribeFaults(board.armed_faults());
  try {
    operation();
  } catch (const sim::PowerLoss&) {
    capture.power_lost = true;
  } catch (const engine::EngineFault& fault) {
    capture.engine_fault = fault.what();
  }
  capture.modeled_ns = board.clock().now_ns() - start_ns;
  capture.io = board.io_log();
  capture.opcode_counts = board.opcode_counts();
  capture.transactions = board.transaction_count();
  capture.cache = board.cache_stats();
  capture.pauses = board.pauses();
  capture.msr_reads = board.msr_read_count();
  capture.tsc_reads = board.tsc_reads();
  capture.cpuids = board.cpuid_count();
  board.set_wire_log_detail(true);
  return capture;
}

// Members of `object` written into an object already open on `out`.
void WriteMembers(std::ostream& out, const Json& object, bool first) {
  std::string text = object.dump();
  if (text.size() <= 2) return;
  text = text.substr(1, text.size() - 2);
  if (!first) out << ',';
  out << text;
}

}  // namespace

RunContext::RunContext(const CommandLine& line, std::ostream& out, std::ostream& err,
                       const Environment& environment, Prepared prepared)
    : line_(line),
      out_(out),
      err_(err),
      environment_(environment),
      prepared_(std::move(prepared)),
      session_(line.board, prepared_.chip, std::move(prepared_.setup_variable),
               std::move(prepared_.image)),
      tap_(session_.board()) {
  prepared_.image.reset();
  // The part powers up in the state --state kept, before anything runs.
  if (prepared_.state) {
    board().flash().set_status(prepared_.state->status_register);
    board().flash().set_power_on_four_byte_mode(prepared_.state->power_on_4byte);
  }
  for (const std::string& warning : prepared_.warnings) Warn(warning);
  const bool output_on_stdout =
      std::any_of(std::begin(kOutputs), std::end(kOutputs), [this](auto member) {
        const std::optional<OutputFile>& file = prepared_.*member;
        return file && file->kind() == OutputFile::Kind::kStdout;
      });
  report_ = line_.board.quiet ? &null_ : output_on_stdout ? &err_ : &out_;
}

bool RunContext::Boot() {
  if (prepared_.wire_log) {
    std::string error;
    if (!prepared_.wire_log->Open(&out_, error)) {
      err_ << "flashsim: " << error << "\n";
      return false;
    }
    tap_.set_lines(&*prepared_.wire_log);
    tap_.set_phase("boot");
  }
  if (prepared_.vcd && !StartTrace()) return false;
  try {
    session_.Boot(line_.board.wire_log);
  } catch (const engine::EngineFault& fault) {
    boot_fault_ = fault.what();
  }
  tap_.set_phase("operation");
  return true;
}

void RunContext::Warn(const std::string& warning) {
  if (!line_.board.quiet) err_ << "flashsim: warning: " << warning << "\n";
  warnings_.push_back(warning);
}

void RunContext::CheckMemoryRange(uint32_t address, uint32_t length) {
  if (!line_.memory) return;
  sim::Board& b = board();
  const uint32_t last = length == 0 ? address : address + (length - 1);
  if (b.InWindow(address) && b.InWindow(last)) return;
  const uint32_t outside = b.InWindow(address) ? last : address;
  const uint64_t end = uint64_t{b.window_base()} + b.window_size() - 1;
  const uint32_t offset = session_.module().FlashOffset(outside);
  Warn("--memory: CPU address " + HexNumber(outside) + " lies outside the ROM window (" +
       HexNumber(b.window_base()) + " to " + HexNumber(end) +
       "); the module folds it to flash offset " + HexNumber(offset) +
       ", which the chipset sends to the part" +
       (offset >= b.flash().size()
            ? " (byte " + HexNumber(offset & (b.flash().size() - 1)) + " of this " +
                  std::to_string(b.flash().size()) + "-byte part)"
            : std::string()));
}

Capture RunContext::Operate(const std::function<void()>& operation, const char* progress_label,
                            uint64_t progress_total, bool address_progress, bool fold) {
  if (json()) {
    const Json head = HeadJson(boot(), line_.command, line_.board.wire_log);
    std::string text = head.dump();
    text.pop_back();
    report() << text;
    if (line_.board.wire_log) {
      report() << ",\"spi\":[";
      tap_.set_json(&report());
    }
  } else if (fold && line_.board.wire_log) {
    folded_.emplace(100);
    tap_.set_folded(&*folded_);
  }
  const bool show =
      environment_.progress_bar && !json() && !line_.board.quiet && progress_label != nullptr;
  progress_.emplace(show ? &err_ : nullptr, progress_label ? progress_label : "", progress_total);
  if (address_progress && show) tap_.set_progress(&*progress_);
  evidence_ = WireEvidence{};
  WireTap::OpcodeSet evidence_opcodes;
  for (uint8_t opcode : WireEvidence::kOpcodes) evidence_opcodes.set(opcode);
  tap_.add_sink(
      [this](const sim::SpiTransaction& t) { evidence_.Add(t); },
      [this](const sim::SpiTransaction& t, uint64_t count) { evidence_.AddRun(t, count); },
      evidence_opcodes);
  Capture capture = Run(board(), operation);
  // A busy part answers only status reads, and the window reads 0xFF: an
  // operation that checked its work that way may have seen nothing real.
  if (!capture.cut_short() && board().flash().busy())
    Warn("the part is still busy at the end of the operation (status register " +
         Hex(board().flash().status(), 2) + "): it took no command, and reads of it returned 0xFF");
  tap_.set_progress(nullptr);
  progress_->Update(progress_total);
  progress_->Finish();
  std::string error;
  if (!tap_.Flush(error)) wire_log_error_ = error;
  if (json() && line_.board.wire_log) report() << "]";
  tap_.set_json(nullptr);
  tap_.set_folded(nullptr);
  return capture;
}

void RunContext::KeepBefore(uint32_t offset, uint32_t length) {
  // The part's own array, read directly: a read through the module would
  // put commands on the wire before the operation's.
  const std::span<const uint8_t> contents = std::as_const(board().flash()).contents();
  before_offset_ = offset;
  before_.clear();
  if (offset < contents.size())
    before_.assign(contents.begin() + offset,
                   contents.begin() + std::min<uint64_t>(contents.size(), uint64_t{offset} + length));
}

BoardView RunContext::View(const Capture* capture) {
  BoardView view;
  view.chip = &board().flash().info();
  view.status = board().flash().status();
  view.busy = board().flash().busy();
  view.contents = std::as_const(board().flash()).contents();
  view.opcodes = capture != nullptr ? &capture->opcode_counts : nullptr;
  view.wire = &evidence_;
  const sim::SpiController& spi = board().spi();
  view.controller = {spi.busy(), spi.running(), spi.error()};
  view.before = before_;
  view.before_offset = before_offset_;
  return view;
}

uint32_t RunContext::FlashOffsetOf(uint32_t address) {
  if (!line_.memory) return address;
  return session_.board().WindowOffset(address);
}

int RunContext::Report(const BootResult& result) {
  if (!json()) {
    PrintText(report(), result);
    PrintTail(report(), result.reason);
    return Close(kExitOk);
  }
  Json j = ToJson(result);
  AddTail(j, result.reason);
  report() << j.dump() << "\n";
  return Close(kExitOk);
}

void RunContext::AddTail(Json& tail, const std::optional<std::string>& reason) {
  tail["reason"] = reason ? Json(*reason) : Json(nullptr);
  tail["status_register"] = board().flash().status();
  tail["warnings"] = warnings_;
}

void RunContext::PrintTail(std::ostream& out, const std::optional<std::string>& reason) {
  if (reason) out << "reason: " << *reason << "\n";
  const uint8_t status = board().flash().status();
  // Bits 0 and 1 (busy, write enable) do not survive a power cycle.
  out << "status register " << Hex(status, 2) << " at the end (a later run starts from it "
      << "with --status " << Hex(status & 0xFC, 2) << ")\n";
}

// The data goes last, written piece by piece: a whole-part read would
// otherwise hold its hex text several times.
int RunContext::FinishJson(Json body, const OperationResult& result) {
  AddTail(body, result.reason);
  WriteMembers(report(), body, false);
  if (result.json_data) {
    const std::span<const uint8_t> data = *result.json_data;
    report() << ",\"data\":\"";
    constexpr size_t kPiece = 1 << 15;
    for (size_t at = 0; at < data.size(); at += kPiece)
      report() << HexBytes(data.subspan(at, std::min(kPiece, data.size() - at)));
    report() << "\"";
  }
  report() << "}\n";
  return Close(result.exit_status);
}

// Every run that got this far writes the part back, whether its operation
// succeeded or not: a real part keeps what a failed operation did.
//
// A regular --image whose bytes became the part's array, and which no
// command of the run can have changed (FlashPart::untouched: no program or
// erase reached it, even one that changed nothing), already holds exactly
// what it would be replaced with, so it is left as it is: rewriting it
// would cost a copy, a sync and a rename and give the same file. The
// target was still checked to be writable before the run, and a device
// node or FIFO (written in place, so a reader may wait for it) is written
// as before.
int RunContext::Close(int status) {
  out_.flush();
  bool ok = true;
  std::string error;
  const sim::FlashPart& part = std::as_const(board().flash());
  const bool image_current = prepared_.image_loaded && part.untouched() && prepared_.image_out &&
                             prepared_.image_out->kind() == OutputFile::Kind::kReplace;
  if (prepared_.image_out && !image_current &&
      !prepared_.image_out->WriteWhole(part.contents(), &out_, error)) {
    err_ << "flashsim: " << error << "\n";
    ok = false;
  }
  if (prepared_.state_out && !WriteState(error)) {
    err_ << "flashsim: " << error << "\n";
    ok = false;
  }
  if (prepared_.wire_log) {
    if (!wire_log_error_.empty()) {
      err_ << "flashsim: " << wire_log_error_ << "\n";
      ok = false;
    } else if (!tap_.Flush(error) || !prepared_.wire_log->Commit(error)) {
      err_ << "flashsim: " << error << "\n";
      ok = false;
    }
  }
  if (vcd_) {
    vcd_->Finish(board().clock().now_ns());
    if (!vcd_error_.empty() || !prepared_.vcd->Commit(error)) {
      err_ << "flashsim: " << (vcd_error_.empty() ? error : vcd_error_) << "\n";
      ok = false;
    }
    vcd_.reset();
  }
  return ok ? status : kExitFailed;
}

// The part's state after the run: the status register's non-volatile bits
// (a write to it lands at once, even on a part still busy with it) and the
// power-on address mode, which no command changes. A file that already holds
// it is left as it is.
bool RunContext::WriteState(std::string& error) {
  PartState state = *prepared_.state;
  state.status_register = static_cast<uint8_t>(board().flash().status() & 0xFC);
  if (prepared_.state_loaded && state == *prepared_.state) return true;
  const std::string text = StateFileText(state, board().flash().info());
  return prepared_.state_out->WriteWhole(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &out_, error);
}

std::string RunContext::PowerLostReason(const Capture& capture) const {
  if (capture.engine_fault) return StoppedReason(*capture.engine_fault);
  return "the board lost power during '" + line_.command + "' after " +
         std::to_string(capture.transactions) + " SPI commands";
}

bool RunContext::StartTrace() {
  std::string error;
  if (!prepared_.vcd->Open(&out_, error)) {
    err_ << "flashsim: " << error << "\n";
    return false;
  }
  // A write that fails stops the writing, not the run: the run ends as it
  // would, then reports the file.
  vcd_.emplace(
      [this](std::string_view text) {
        if (vcd_error_.empty() && !prepared_.vcd->Write(text, vcd_error_) && vcd_error_.empty())
          vcd_error_ = "--vcd failed";
      },
      board().config().spi_clock_hz, "flashsim " + line_.command + " on a " + prepared_.chip.name);
  tap_.add_sink([this](const sim::SpiTransaction& t) {
    if (vcd_) vcd_->Add(t);
  });
  return true;
}

// The engine stopped the module (a damaged image, a runaway): one line, the
// JSON with the reason, the part written back as after any failed run.
std::string RunContext::StoppedReason(const std::string& fault) const {
  return "the module was stopped during '" + line_.command + "': " + fault;
}

int RunContext::Stopped(const std::string& fault) {
  const std::string reason = StoppedReason(fault);
  err_ << "flashsim: " << reason << "\n";
  std::string error;
  tap_.Flush(error);
  if (json()) {
    Json j = HeadJson(boot(), line_.command, line_.board.wire_log);
    j["result"] = nullptr;
    j["result_name"] = nullptr;
    j["error"] = "module stopped";
    AddTail(j, reason);
    report() << j.dump() << "\n";
  } else {
    report() << "reason: " << reason << "\n";
  }
  return Close(kExitFailed);
}

int RunContext::NoDeviceJson(Json body, const std::string& reason) {
  Json j = HeadJson(boot(), line_.command, line_.board.wire_log);
  for (auto& [key, value] : body.items()) j[key] = value;
  AddTail(j, reason);
  report() << j.dump() << "\n";
  return Close(kExitFailed);
}

}  // namespace flashsim
