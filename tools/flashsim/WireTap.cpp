// Streaming sinks for the wire log.
#include "tools/flashsim/WireTap.h"

#include <charconv>
#include <iomanip>
#include <sstream>

#include "tools/flashsim/Report.h"

namespace flashsim {
namespace {

// The size is tested after a record is appended, so a buffer can pass 64 KiB by up to one record
// before it is written.
constexpr size_t kFlushBytes = 1 << 16;

void AppendNumber(std::string& text, uint64_t value) {
  // The largest uint64_t has 20 digits, so the conversion always fits and ec needs no check.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  text.append(digits, end);
}

}  // namespace

void AppendTransactionJson(std::string& text, const sim::SpiTransaction& t) {
  text += "{\"opcode\":";
  AppendNumber(text, t.opcode);
  text += ",\"address_bytes\":";
  AppendNumber(text, t.address_bytes);
  text += ",\"address\":";
  // This tests presence, not value: a command addressed to 0 writes 0, one without an address
  // writes null.
  if (t.address)
    AppendNumber(text, *t.address);
  else
    text += "null";
  text += ",\"tx\":\"";
  AppendHexBytes(text, t.tx);
  text += "\",\"rx\":\"";
  AppendHexBytes(text, t.rx);
  text += "\",\"start_ns\":";
  AppendNumber(text, t.start_ns);
  text += ",\"end_ns\":";
  AppendNumber(text, t.end_ns);
  // Observe removes this brace to add the phase, so it must stay the last character.
  text += "}";
}

void FoldedLog::Add(const sim::SpiTransaction& t) {
  // Only the newest line can grow, so any different transaction between two equal polls starts a
  // new line.
  if (!lines_.empty() && SamePoll(lines_.back().first, t)) {
    ++lines_.back().run;
    lines_.back().last_end_ns = t.end_ns;
    return;
  }
  if (overflowed_) return;
  // The limit counts folded lines, not transactions: with a limit of 2, a long poll run after one
  // command still fits, and the next different transaction overflows.
  if (lines_.size() == max_lines_) {
    // The listing will not be printed: keep nothing more.
    overflowed_ = true;
    lines_.clear();
    return;
  }
  lines_.push_back(Line{t, 1, t.end_ns});
}

void FoldedLog::Print(std::ostream& out, const std::map<uint8_t, uint64_t>& counts) const {
  if (overflowed_ || (lines_.empty() && !counts.empty())) {
    PrintOpcodeCounts(out, counts);
    return;
  }
  for (const Line& line : lines_) {
    // Each line is built in its own stream, so number formatting left set on `out` does not change
    // it.
    std::ostringstream text;
    text << "  " << std::setw(12) << line.first.start_ns << " ns  "
         << DescribeTransaction(line.first);
    if (line.run > 1) text << "  x" << line.run << " (to " << line.last_end_ns << " ns)";
    out << text.str() << "\n";
  }
}

ProgressBar::ProgressBar(std::ostream* out, std::string label, uint64_t total)
    : out_(out), label_(std::move(label)), total_(total), start_(std::chrono::steady_clock::now()) {}

void ProgressBar::Update(uint64_t done) {
  if (out_ == nullptr || total_ == 0) return;
  // Updates come per addressed command or per call, never per status poll:
  // reading the clock each time costs little.
  if (!shown_) {
    if (std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    shown_ = true;
  }
  // Clamping keeps the bar within its width, and rounding down holds back 100% until the total is
  // reached: 199 of 200 shows 99.
  const int percent = static_cast<int>(std::min(done, total_) * 100 / total_);
  if (percent == last_percent_) return;
  last_percent_ = percent;
  constexpr int kWidth = 40;
  const int filled = percent * kWidth / 100;
  *out_ << "\r" << label_ << " [" << std::string(filled, '#') << std::string(kWidth - filled, '.')
        << "] " << percent << "%" << std::flush;
}

void ProgressBar::Finish() {
  if (out_ != nullptr && shown_) *out_ << "\n" << std::flush;
}

WireTap::WireTap(sim::Board& board) : board_(board) {}

WireTap::~WireTap() {
  // The installed callbacks may capture this tap, so the board must let go of them first, and must
  // itself outlive the tap.
  if (listening_) board_.set_wire_observer({});
}

void WireTap::Listen() {
  const bool wanted = lines_ != nullptr || json_ != nullptr || folded_ != nullptr ||
                      progress_ != nullptr || !sinks_.empty();
  // The JSON list, the lines and the folded listing show each transaction's
  // times; the progress bar moves on addressed commands only, which a run of
  // status polls is not.
  const bool every = lines_ != nullptr || json_ != nullptr || folded_ != nullptr;
  // A single sink without a run callback makes the board deliver every transaction singly to all
  // of them.
  bool runs = wanted && !every;
  for (const Sinks& sink : sinks_) runs = runs && static_cast<bool>(sink.runs);
  // The progress bar reads the address of any command.
  OpcodeSet opcodes;
  if (every || progress_ != nullptr) opcodes.set();
  for (const Sinks& sink : sinks_) opcodes |= sink.opcodes;
  if (wanted == listening_ && runs == taking_runs_ && opcodes == listened_opcodes_ &&
      sinks_.size() == listened_sinks_)
    return;
  listening_ = wanted;
  taking_runs_ = runs;
  listened_opcodes_ = opcodes;
  listened_sinks_ = sinks_.size();
  if (!wanted) {
    board_.set_wire_observer({});
  } else if (sinks_.size() == 1 && progress_ == nullptr && !every) {
    // One sink and nothing else: the board hands it the transactions itself.
    board_.set_wire_observer(sinks_[0].each, runs ? sinks_[0].runs : RunSink{}, opcodes);
  } else if (runs) {
    board_.set_wire_observer(
        [this](const sim::SpiTransaction& t) { Observe(t); },
        [this](const sim::SpiTransaction& t, uint64_t count) { ObserveRun(t, count); }, opcodes);
  } else {
    board_.set_wire_observer([this](const sim::SpiTransaction& t) { Observe(t); }, {}, opcodes);
  }
}

// Listen installs this only when every sink has a run callback, so no empty function is called
// here.
void WireTap::ObserveRun(const sim::SpiTransaction& t, uint64_t count) {
  for (const Sinks& sink : sinks_) sink.runs(t, count);
}

void WireTap::Observe(const sim::SpiTransaction& t) {
  if (json_ != nullptr) {
    // The count outlives each buffer flush, so the comma between entries is right across writes
    // too.
    if (json_count_++ != 0) json_buffer_.push_back(',');
    AppendTransactionJson(json_buffer_, t);
    if (json_buffer_.size() >= kFlushBytes) {
      json_->write(json_buffer_.data(), static_cast<std::streamsize>(json_buffer_.size()));
      json_buffer_.clear();
    }
  }
  if (lines_ != nullptr && error_.empty()) {
    AppendTransactionJson(lines_buffer_, t);
    // Reopens the object for one more field: `"end_ns":5}` becomes `"end_ns":5,"phase":"boot"}`.
    lines_buffer_.pop_back();
    lines_buffer_ += ",\"phase\":\"";
    lines_buffer_ += phase_;
    lines_buffer_ += "\"}\n";
    if (lines_buffer_.size() >= kFlushBytes) {
      // A non-empty error_ is what marks the log as failed and stops further lines, so a failure
      // without a message gets one.
      if (!lines_->Write(lines_buffer_, error_) && error_.empty()) error_ = "--wire-log failed";
      lines_buffer_.clear();
    }
  }
  if (folded_ != nullptr) folded_->Add(t);
  for (const Sinks& sink : sinks_) sink.each(t);
  if (progress_ != nullptr && t.address) {
    if (!first_address_) first_address_ = *t.address;
    // Lower addresses are skipped because the unsigned difference would wrap: after a first
    // address of 0x1000, 0x3000 reports 0x2000 and 0x0800 nothing.
    if (*t.address >= *first_address_) progress_->Update(*t.address - *first_address_);
  }
}

// Call this once the run is over: the destructor writes nothing, so text still below the flush
// size would be lost.
bool WireTap::Flush(std::string& error) {
  if (json_ != nullptr && !json_buffer_.empty()) {
    json_->write(json_buffer_.data(), static_cast<std::streamsize>(json_buffer_.size()));
    json_buffer_.clear();
  }
  if (lines_ != nullptr && error_.empty() && !lines_buffer_.empty()) {
    if (!lines_->Write(lines_buffer_, error_) && error_.empty()) error_ = "--wire-log failed";
    lines_buffer_.clear();
  }
  // The error is kept from any earlier write, so a failure in mid-run is reported here and on each
  // later call.
  if (!error_.empty()) {
    error = error_;
    return false;
  }
  return true;
}

}  // namespace flashsim
