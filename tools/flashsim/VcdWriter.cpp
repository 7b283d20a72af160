// Value Change Dump of the SPI bus, drawn transaction by transaction.
#include "tools/flashsim/VcdWriter.h"

#include <charconv>
#include <stdexcept>

namespace flashsim {
namespace {

// Identifier codes of the four lines, in the order of VcdWriter::Line.
constexpr char kId[] = {'!', '"', '#', '$'};
constexpr const char* kName[] = {"cs_n", "sck", "mosi", "miso"};
constexpr size_t kFlushAt = 1 << 16;

void AppendNumber(std::string& s, uint64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 digits hold any 64-bit value
  s.append(digits, end);
}

// Text placed inside a comment: one line, and no '$' that could end it early.
std::string CommentText(const std::string& text) {
  std::string clean;
  for (char c : text) clean.push_back((c == '$' || c < ' ' || c > '~') ? '_' : c);
  return clean;
}

}  // namespace

VcdWriter::VcdWriter(Sink sink, uint64_t spi_clock_hz, const std::string& origin)
    : sink_(std::move(sink)), spi_clock_hz_(spi_clock_hz) {
  if (spi_clock_hz == 0 || spi_clock_hz > kMaxClockHz)
    throw std::invalid_argument("VcdWriter: the SPI clock must be 1 Hz to 500 MHz");
  std::string& s = buffer_;
  s += "$version flashsim $end\n$comment\n  SPI bus of the simulated board's flash part: ";
  s += CommentText(origin);
  s += ".\n  SPI mode 0 at ";
  AppendNumber(s, spi_clock_hz);
  s += " Hz: cs_n is low for each transaction; sck idles low;\n"
       "  mosi and miso change on the falling edge of sck and are sampled on its rising\n"
       "  edge. mosi sends 0 while the part replies; miso is released (1) while the\n"
       "  controller sends and between transactions. Reads of the memory-mapped window\n"
       "  take modelled time but are not drawn: the bus idles through them here.\n"
       "  Times are the board's modelled nanoseconds, but for one thing: a run of more\n"
       "  than ";
  AppendNumber(s, kPollHead + kPollTail);
  s += " identical polls (no address, no data sent, the same reply) keeps\n  its first ";
  AppendNumber(s, kPollHead);
  s += " and its last ";
  AppendNumber(s, kPollTail);
  s += "; the polls between, and the time they took, are cut.\n"
       "  From the first cut on, trace time runs behind modelled time by the time cut so\n"
       "  far. The comment at the end counts the polls and the time cut.\n$end\n"
       "$timescale 1 ns $end\n$scope module spi $end\n";
  for (int line = 0; line < kLines; ++line) {
    s += "$var wire 1 ";
    s += kId[line];
    s += ' ';
    s += kName[line];
    s += " $end\n";
  }
  s += "$upscope $end\n$enddefinitions $end\n";
  // The idle bus: deselected, clock low, mosi low, miso released.
  level_[kCs] = 1;
  level_[kSck] = 0;
  level_[kMosi] = 0;
  level_[kMiso] = 1;
  s += "#0\n$dumpvars\n";
  for (int line = 0; line < kLines; ++line) {
    s += static_cast<char>('0' + level_[line]);
    s += kId[line];
    s += '\n';
  }
  s += "$end\n";
  FlushIfLarge();
}

bool VcdWriter::IsPoll(const sim::SpiTransaction& t) {
  return t.address_bytes == 0 && t.tx.empty() && !t.rx.empty();
}

void VcdWriter::Add(const sim::SpiTransaction& t) {
  if (finished_) throw std::logic_error("VcdWriter: transaction after Finish");
  ++transactions_;
  if (run_length_ > 0 && IsPoll(t) && t.opcode == run_poll_.opcode && t.rx == run_poll_.rx) {
    ++run_length_;
    if (run_length_ <= kPollHead) {
      Draw(t);
      return;
    }
    if (tail_size_ < kPollTail) {
      tail_[(tail_begin_ + tail_size_++) % kPollTail] = t;
      return;
    }
    // The oldest poll held back is left out; its slot (and its storage: a long
    // wait allocates nothing) takes the new one.
    sim::SpiTransaction& oldest = tail_[tail_begin_];
    if (run_left_out_ == 0) run_first_left_out_ns_ = oldest.start_ns;
    ++run_left_out_;
    oldest = t;
    tail_begin_ = (tail_begin_ + 1) % kPollTail;
    return;
  }
  EndPollRun();
  if (IsPoll(t)) {
    run_poll_ = t;
    run_length_ = 1;
  }
  Draw(t);
}

void VcdWriter::EndPollRun() {
  if (run_left_out_ > 0) {
    const uint64_t resume_ns = tail_[tail_begin_].start_ns;
    if (resume_ns > run_first_left_out_ns_) time_cut_ns_ += resume_ns - run_first_left_out_ns_;
    polls_left_out_ += run_left_out_;
    ++runs_cut_;
  }
  for (uint64_t i = 0; i < tail_size_; ++i) Draw(tail_[(tail_begin_ + i) % kPollTail]);
  tail_begin_ = 0;
  tail_size_ = 0;
  run_left_out_ = 0;
  run_length_ = 0;
}

void VcdWriter::Set(uint64_t time, Line line, uint8_t level) {
  if (level_[line] == level) return;
  level_[line] = level;
  if (time != time_) {
    buffer_ += '#';
    AppendNumber(buffer_, time);
    buffer_ += '\n';
    time_ = time;
  }
  buffer_ += static_cast<char>('0' + level);
  buffer_ += kId[line];
  buffer_ += '\n';
}

void VcdWriter::Draw(const sim::SpiTransaction& t) {
  uint64_t start = t.start_ns >= time_cut_ns_ ? t.start_ns - time_cut_ns_ : 0;
  uint64_t end = t.end_ns >= time_cut_ns_ ? t.end_ns - time_cut_ns_ : 0;
  if (end < start) end = start;
  // A transaction that starts before the last change (one started while the
  // previous one still ran) is drawn from just after it, its length kept: a
  // trace's times only go forward, and cs_n must be seen to rise between two
  // transactions.
  if (start <= time_) {
    const uint64_t delay = time_ + 1 - start;
    start += delay;
    end += delay;
  }

  // The bytes on each line: the opcode, the address bytes (most significant
  // first) and the data go out while the part's line is released; then the
  // reply comes back while the controller sends zeros.
  uint8_t sent[1 + 8];
  size_t head = 0;
  sent[head++] = t.opcode;
  const uint32_t address = t.address.value_or(0);
  const size_t address_bytes = t.address_bytes <= 8 ? t.address_bytes : 8;
  for (size_t i = 0; i < address_bytes; ++i) {
    const size_t shift = 8 * (address_bytes - 1 - i);
    sent[head++] = shift < 32 ? static_cast<uint8_t>(address >> shift) : 0;
  }
  const size_t out_bytes = head + t.tx.size();
  const size_t total_bytes = out_bytes + t.rx.size();
  auto mosi_byte = [&](size_t i) -> uint8_t {
    if (i < head) return sent[i];
    return i < out_bytes ? t.tx[i - head] : 0x00;
  };
  auto miso_byte = [&](size_t i) -> uint8_t { return i < out_bytes ? 0xFF : t.rx[i - out_bytes]; };
  auto set_bits = [&](uint64_t time, size_t bit) {
    const size_t byte = bit / 8;
    const unsigned shift = 7 - bit % 8;  // most significant bit first
    Set(time, kMosi, (mosi_byte(byte) >> shift) & 1);
    Set(time, kMiso, (miso_byte(byte) >> shift) & 1);
  };

  // Half period k ends at start + k / (2 f), in whole nanoseconds.
  const uint64_t half_periods = 16 * uint64_t{total_bytes};
  const uint64_t per_edge = 2 * spi_clock_hz_;
  Set(start, kCs, 0);
  if (total_bytes > 0) set_bits(start, 0);
  for (uint64_t k = 1; k <= half_periods; ++k) {
    const uint64_t time = start + k * 1'000'000'000ull / per_edge;
    if (k % 2 == 1) {
      Set(time, kSck, 1);  // the part and the controller sample here
    } else {
      Set(time, kSck, 0);
      if (k / 2 < 8 * total_bytes) set_bits(time, k / 2);
    }
  }
  const uint64_t last_edge = start + half_periods * 1'000'000'000ull / per_edge;
  if (end < last_edge) end = last_edge;
  if (end == start) ++end;  // nothing on the bus: still a visible select
  Set(end, kCs, 1);
  Set(end, kMiso, 1);
  FlushIfLarge();
}

void VcdWriter::FlushIfLarge() {
  if (buffer_.size() < kFlushAt) return;
  sink_(buffer_);
  buffer_.clear();
}

void VcdWriter::Finish(uint64_t end_ns) {
  if (finished_) return;
  EndPollRun();
  finished_ = true;
  uint64_t end = end_ns >= time_cut_ns_ ? end_ns - time_cut_ns_ : 0;
  if (end > time_ + kIdleTailNs) end = time_ + kIdleTailNs;
  // A last stamp after every change, so a reader holds the final levels for
  // at least one sample (the last cs_n rise ends the last command).
  if (end <= time_) end = time_ + 1;
  std::string& s = buffer_;
  s += '#';
  AppendNumber(s, end);
  s += "\n$comment\n  ";
  AppendNumber(s, transactions_);
  s += " transactions; ";
  AppendNumber(s, polls_left_out_);
  s += " identical polls left out in ";
  AppendNumber(s, runs_cut_);
  s += " runs, and ";
  AppendNumber(s, time_cut_ns_);
  s += " ns of modelled time cut. The run ended at modelled time ";
  AppendNumber(s, end_ns);
  s += " ns,\n  the bus idle from the last change on.\n$end\n";
  sink_(s);
  s.clear();
}

}  // namespace flashsim
