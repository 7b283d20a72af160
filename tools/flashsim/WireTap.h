// What flashsim does with each SPI transaction as the board completes it: a
// whole-part operation is tens of millions of them, so none is kept. Each goes
// straight to the JSON output's "spi" list, to the --wire-log file (JSON
// Lines), into the folded text listing (which keeps at most its line limit),
// and moves the progress bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/Board.h"
#include "tools/flashsim/OutputFile.h"

namespace flashsim {

// Appends `t` as one JSON object: opcode, address_bytes, address, tx, rx,
// start_ns, end_ns (the entries of the "spi" lists).
void AppendTransactionJson(std::string& text, const sim::SpiTransaction& t);

// The text listing of an operation's transactions, runs of identical status
// polls folded into one line. Past `max_lines` lines it stops keeping them
// and the report shows the count per opcode instead.
class FoldedLog {
 public:
  explicit FoldedLog(size_t max_lines) : max_lines_(max_lines) {}
  void Add(const sim::SpiTransaction& t);
  [[nodiscard]] bool overflowed() const { return overflowed_; }
  void Print(std::ostream& out, const std::map<uint8_t, uint64_t>& counts) const;

 private:
  struct Line {
    sim::SpiTransaction first;
    uint64_t run = 1;
    uint64_t last_end_ns = 0;
  };
  size_t max_lines_;
  bool overflowed_ = false;
  std::vector<Line> lines_;
};

// A progress bar on standard error for a person at a terminal. It stays
// hidden for the first second, so quick operations draw nothing.
class ProgressBar {
 public:
  // `out` null: no bar.
  ProgressBar(std::ostream* out, std::string label, uint64_t total);
  void Update(uint64_t done);
  void Finish();

 private:
  std::ostream* out_;
  std::string label_;
  uint64_t total_;
  std::chrono::steady_clock::time_point start_;
  bool shown_ = false;
  int last_percent_ = -1;
};

// The board's wire observer for one run, fanning out to the sinks set.
class WireTap {
 public:
  explicit WireTap(sim::Board& board);
  ~WireTap();
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  // --wire-log: one JSON object per line, with "phase" ("boot" or "operation").
  void set_lines(OutputFile* file) {
    lines_ = file;
    Listen();
  }
  void set_phase(const char* phase) { phase_ = phase; }
  // The JSON output's "spi" list, written entry by entry to `out` (the
  // caller writes the brackets).
  void set_json(std::ostream* out) {
    json_ = out;
    json_count_ = 0;
    Listen();
  }
  void set_folded(FoldedLog* folded) {
    folded_ = folded;
    Listen();
  }
  // Any other consumer of the run's transactions (a bus trace file, ...):
  // the board has one observer slot, and this tap holds it for the run.
  // `runs`, when given, takes a run of `count` transactions like the one it
  // is handed but for their times at once (sim::SpiController::RunObserver);
  // while every sink set takes runs, the board may count the ready wait's
  // busy polls instead of making them one by one. `opcodes` are those the
  // sink needs: while only sinks are set, the board builds no record of the
  // other opcodes' transactions (a sink may still be handed some of them).
  using Sink = std::function<void(const sim::SpiTransaction&)>;
  using RunSink = std::function<void(const sim::SpiTransaction&, uint64_t count)>;
  using OpcodeSet = sim::SpiController::OpcodeSet;
  void add_sink(Sink sink, RunSink runs = {},
                const OpcodeSet& opcodes = sim::SpiController::AllOpcodes()) {
    sinks_.push_back({std::move(sink), std::move(runs), opcodes});
    Listen();
  }
  // Moves `progress` by how far the addressed commands have gone from the
  // first address seen.
  void set_progress(ProgressBar* progress) {
    progress_ = progress;
    first_address_.reset();
    Listen();
  }
  // Writes what is buffered; false with `error` when the --wire-log file
  // could not be written.
  bool Flush(std::string& error);
  [[nodiscard]] bool failed() const { return !error_.empty(); }

 private:
  void Observe(const sim::SpiTransaction& t);
  void ObserveRun(const sim::SpiTransaction& t, uint64_t count);
  // Holds the board's observer slot while some sink is set, and leaves it
  // empty otherwise: a run nobody watches then pays nothing per transaction.
  // Runs are taken while no sink needs every transaction's times.
  void Listen();
  bool listening_ = false;
  bool taking_runs_ = false;
  OpcodeSet listened_opcodes_;
  size_t listened_sinks_ = 0;

  sim::Board& board_;
  OutputFile* lines_ = nullptr;
  const char* phase_ = "operation";
  std::ostream* json_ = nullptr;
  uint64_t json_count_ = 0;
  FoldedLog* folded_ = nullptr;
  ProgressBar* progress_ = nullptr;
  struct Sinks {
    Sink each;
    RunSink runs;
    OpcodeSet opcodes;
  };
  std::vector<Sinks> sinks_;
  std::optional<uint32_t> first_address_;
  std::string json_buffer_;
  std::string lines_buffer_;
  std::string error_;
};

}  // namespace flashsim
