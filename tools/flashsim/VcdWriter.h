// The flash part's SPI bus as a Value Change Dump, the file logic analysers
// and waveform viewers read: the four lines cs_n, sck, mosi and miso in SPI
// mode 0 (the clock idles low, data changes on its falling edge and is
// sampled on its rising edge), one nanosecond per time unit.
//
// The writer takes the board's transactions one at a time, as they complete,
// and writes each as soon as it can: it holds back at most a few status polls,
// never the run. Times are the board's modelled times, with one exception
// that keeps a long busy wait from becoming gigabytes of identical polls: a
// run of more than kPollHead + kPollTail identical polls keeps its first
// kPollHead and its last kPollTail, and the polls between, with the time they
// took, are cut from the trace. From the first cut on, trace time runs behind
// modelled time by the time cut so far. The file's opening comment states
// this rule; its closing comment counts what was cut.
//
// Comments sit in the header and after the last change only: some readers
// (sigrok's VCD input among them) lose the changes that follow a comment in
// the body of the file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "sim/BoardRecords.h"

namespace flashsim {

class VcdWriter {
 public:
  static constexpr uint64_t kPollHead = 4;
  static constexpr uint64_t kPollTail = 4;
  // The fastest clock whose half period is still a whole time unit.
  static constexpr uint64_t kMaxClockHz = 500'000'000;
  static constexpr uint64_t kIdleTailNs = 1000;

  // Where the text goes, in pieces of some tens of kilobytes.
  using Sink = std::function<void(std::string_view)>;

  // Starts the trace with its header. `spi_clock_hz` is the board's SPI
  // clock, 1 to kMaxClockHz; `origin` says in the opening comment what ran
  // ("flashsim erase on a W25Q128JV").
  VcdWriter(Sink sink, uint64_t spi_clock_hz, const std::string& origin);
  VcdWriter(std::ostream& out, uint64_t spi_clock_hz, const std::string& origin)
      : VcdWriter(
            [&out](std::string_view text) {
              out.write(text.data(), static_cast<std::streamsize>(text.size()));
            },
            spi_clock_hz, origin) {}
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Takes the next transaction on the bus; transactions come in the order the
  // board ran them.
  void Add(const sim::SpiTransaction& transaction);
  // Writes what is held back, a last time stamp and the closing comment;
  // `end_ns` is the modelled time the run ended. The
  // trace stops kIdleTailNs after its last change (or at the run's end, when
  // that comes first): the idle bus after it shows nothing, and a reader would
  // spend a sample on each of its nanoseconds. Nothing may be added after it.
  void Finish(uint64_t end_ns);

  [[nodiscard]] uint64_t polls_left_out() const { return polls_left_out_; }
  [[nodiscard]] uint64_t time_cut_ns() const { return time_cut_ns_; }

 private:
  enum Line : uint8_t { kCs, kSck, kMosi, kMiso, kLines };

  // A transaction with no address and no data sent that reads something back:
  // a status or register read, the shape of a busy poll.
  static bool IsPoll(const sim::SpiTransaction& t);
  void EndPollRun();
  // Draws the transaction, its modelled times less the time cut so far.
  void Draw(const sim::SpiTransaction& t);
  void Set(uint64_t time, Line line, uint8_t level);
  void FlushIfLarge();

  Sink sink_;
  uint64_t spi_clock_hz_;
  std::string buffer_;
  uint8_t level_[kLines] = {};
  uint64_t time_ = 0;  // of the last time stamp written

  // The run of identical polls in progress: its first poll, its length, the
  // last kPollTail polls once it has grown past kPollHead (a ring from
  // tail_begin_), and where the first poll left out began.
  sim::SpiTransaction run_poll_;
  uint64_t run_length_ = 0;
  std::array<sim::SpiTransaction, kPollTail> tail_;
  uint64_t tail_begin_ = 0;
  uint64_t tail_size_ = 0;
  uint64_t run_left_out_ = 0;
  uint64_t run_first_left_out_ns_ = 0;

  uint64_t time_cut_ns_ = 0;
  uint64_t polls_left_out_ = 0;
  uint64_t runs_cut_ = 0;
  uint64_t transactions_ = 0;
  bool finished_ = false;
};

}  // namespace flashsim
