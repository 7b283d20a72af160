// The simulated board: processor, data cache, memory map, chipset SPI
// controller with a flash part on its bus, PCI Express configuration space,
// CMOS ports and a PEI Foundation, all on one virtual clock.
//
// Constructing a Board makes it the one the module's primitives reach. One
// board is current at a time. The board knows nothing of the module: it sees
// bus cycles and processor actions, whichever engine makes them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sim/BoardRecords.h"
#include "sim/ChipInfo.h"
#include "sim/Faults.h"
#include "sim/FlashPart.h"
#include "sim/PeiFoundation.h"
#include "sim/SpiController.h"
#include "sim/TimeStampCounter.h"
#include "sim/VirtualClock.h"

namespace sim {

// Modelled cost of each processor or bus action, in nanoseconds.
struct Costs {
  uint64_t pause_ns = 40;
  uint64_t tsc_read_ns = 12;
  uint64_t msr_read_ns = 60;
  uint64_t cpuid_ns = 100;
  uint64_t mmio_read_ns = 250;
  uint64_t mmio_write_ns = 100;
  uint64_t port_ns = 1000;
  uint64_t clflush_ns = 50;
  uint64_t wbinvd_ns = 50'000;
  uint64_t fence_ns = 0;
  uint64_t cached_read_ns = 1;  // per byte read from a cached line
};

struct BoardConfig {
  ChipInfo chip = DefaultChip();
  uint8_t power_on_status = 0x00;
  std::optional<bool> power_on_4byte;  // unset: the part's own power-on mode
  // The part's array at power-on, moved into the part when it has the part's
  // size (a whole-part image without a copy); otherwise the part starts erased.
  std::vector<uint8_t> contents;
  uint16_t window_start_reg = 0xFF00;  // configuration register 0x6C of 0:20.3
  uint16_t window_end_reg = 0xFFFF;    // configuration register 0x6E of 0:20.3
  uint64_t spi_clock_hz = 33'000'000;
  // P-state definition registers 0xC0010064..6B: P0 enabled, F 100, D 8 (2.5 GHz).
  std::array<uint64_t, 8> pstate_msrs{(1ull << 63) | (8ull << 8) | 100ull};
  uint32_t cpuid1_ebx = 8u << 8;   // CLFLUSH line size 8 x 8 = 64 bytes
  uint32_t cpuid1_edx = 1u << 19;  // CLFLUSH supported
  std::array<uint8_t, 128> cmos{};
  Costs costs;
  Faults faults;  // none take effect until ArmFaults()
};

class DataCache;

class Board {
 public:
  explicit Board(BoardConfig config = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The board the module's primitives reach. Inline: every primitive the
  // module makes goes through it.
  static Board& Current() {
    Board* board = current_;
    if (board == nullptr) [[unlikely]]
      NoBoard();
    return *board;
  }

  [[nodiscard]] const BoardConfig& config() const { return config_; }
  VirtualClock& clock() { return clock_; }
  FlashPart& flash() { return *flash_; }
  PeiFoundation& pei() { return *pei_; }
  SpiController& spi();
  DataCache& cache();

  // Logs, the logic analyser and port monitor on the board.
  [[nodiscard]] const std::vector<SpiTransaction>& wire_log() const;
  [[nodiscard]] const std::vector<PortAccess>& io_log() const { return io_log_; }
  [[nodiscard]] const CacheStats& cache_stats() const;
  // Empties every log and zeroes every counter (wire log, opcode counts, io
  // log, MMIO log, MSR reads, pauses, cache statistics); the clock runs on.
  void clear_logs();

  // Wire-log detail. On (the default), every transaction is logged in full.
  // Off, only the per-opcode counters are kept, and the MSR read list stops
  // growing: a long program run makes millions of ready polls.
  void set_wire_log_detail(bool on);
  [[nodiscard]] bool wire_log_detail() const;
  // Streams every SPI transaction, in full, to `observer` as it completes,
  // in either detail mode; an empty observer stops it. With `runs` as well,
  // a run of busy status polls the ready wait counts (set_ready_wait_fast_path)
  // goes to `runs` in one call instead (SpiController::RunObserver). Only
  // the transactions of `opcodes` are built and handed over.
  void set_wire_observer(SpiController::Observer observer, SpiController::RunObserver runs = {},
                         const SpiController::OpcodeSet& opcodes = SpiController::AllOpcodes());
  // Transactions per opcode, counted in both modes.
  [[nodiscard]] std::map<uint8_t, uint64_t> opcode_counts() const;
  [[nodiscard]] uint64_t opcode_count(uint8_t opcode) const;
  [[nodiscard]] uint64_t transaction_count() const;

  // MMIO access log (off by default: the ready poll is the hot path).
  void set_mmio_log(bool on);
  [[nodiscard]] const std::vector<MmioAccess>& mmio_log() const { return mmio_log_; }

  // Line flushes and whole-cache write-backs still execute (and are counted)
  // but evict nothing: shows what verification without maintenance would see.
  void set_cache_maintenance_ignored(bool on);

  // CMOS contents (the 128-byte RTC bank).
  std::array<uint8_t, 128>& cmos() { return cmos_; }

  // Configuration space: 16-bit registers by configuration address.
  void set_config16(uint32_t config_address, uint16_t value);
  [[nodiscard]] uint16_t config16(uint32_t config_address) const;

  // Controller fault injection: a controller whose busy bit never clears, or
  // whose commands never complete.
  void set_controller_stuck_busy(bool on);
  void set_controller_never_completes(bool on);

  // Puts the configured faults (or `faults`) into effect from now on:
  // busy-at-start counts from here, power-loss and reset-after count the
  // commands from here, window-remap rewrites the window registers here.
  // Faults already in effect stay. Call it after the boot, before the
  // operation the faults are meant for. The configured jedec-second and
  // tsc-hz are in effect from the board's construction already.
  void ArmFaults();
  void ArmFaults(const Faults& faults);
  [[nodiscard]] const Faults& armed_faults() const { return armed_faults_; }

  // CPUID leaf 1 as the processor reports it.
  void set_cpuid1(uint32_t ebx, uint32_t edx);
  void set_msr(uint32_t index, uint64_t value);
  // MSR indices read, in order (for the frequency computation's tests); only
  // recorded while the wire log is in detail. The count is always kept.
  [[nodiscard]] const std::vector<uint32_t>& msr_reads() const;
  [[nodiscard]] uint64_t msr_read_count() const { return msr_read_count_; }
  // The rate the time-stamp counter runs at: from the P-state registers, or
  // the tsc-hz fault's.
  [[nodiscard]] uint64_t tsc_hz() const { return tsc_.hz(); }
  // The counter's value now, without reading it (no cost, not counted).
  [[nodiscard]] uint64_t tsc_now() const { return tsc_.At(clock_.now_ns()); }
  // The core frequency the P-state registers give (0 when none is enabled).
  [[nodiscard]] uint64_t pstate_hz() const;
  // Number of PAUSE instructions executed.
  [[nodiscard]] uint64_t pauses() const { return pauses_; }
  // Number of time-stamp counter reads (RDTSC) executed.
  [[nodiscard]] uint64_t tsc_reads() const { return tsc_reads_; }
  // Number of CPUID instructions executed.
  [[nodiscard]] uint64_t cpuid_count() const;

  // Memory-map accesses of physical addresses, as the primitives make them.
  // The SPI controller's registers, with the MMIO log off, are reached
  // inline: the module's command loads and polls are a hundred million of
  // them in a whole-part write. Everything else takes the out-of-line path.
  uint8_t MmioRead8(uint32_t address) {
    if (!SpiController::Contains(address) || mmio_log_on_) [[unlikely]]
      return MmioRead8Slow(address);
    const uint8_t value = spi_->Read8At(address - SpiController::kBase, clock_.now_ns());
    clock_.advance(config_.costs.mmio_read_ns);
    return value;
  }
  void MmioWrite8(uint32_t address, uint8_t value) {
    if (!SpiController::Contains(address) || mmio_log_on_) [[unlikely]]
      return MmioWrite8Slow(address, value);
    spi_->Write8(address - SpiController::kBase, value);
    clock_.advance(config_.costs.mmio_write_ns);
  }
  // A run of `count` one-byte accesses from `address` that lies wholly in the
  // controller's FIFO, with the MMIO log off: the byte-run accesses below
  // take it in one copy.
  static constexpr uint32_t kFifoBase = SpiController::kBase + SpiController::kFifo;
  [[nodiscard]] bool FifoRun(uint32_t address, uint32_t count) const {
    return !mmio_log_on_ && address - kFifoBase < SpiController::kFifoSize &&
           count <= SpiController::kFifoSize - (address - kFifoBase);
  }
  // MmioWrite8 of each byte in turn. A run that stays inside the
  // controller's FIFO, with the MMIO log off, goes into it in one copy and
  // one clock advance of the same total: a whole-part write loads 16 MiB this
  // way.
  void MmioWriteBytes(uint32_t address, const uint8_t* bytes, uint32_t count) {
    if (!FifoRun(address, count)) [[unlikely]] {
      for (uint32_t i = 0; i < count; ++i) MmioWrite8(address + i, bytes[i]);
      return;
    }
    spi_->WriteFifo(address - kFifoBase, bytes, count);
    clock_.advance(config_.costs.mmio_write_ns * count);
  }
  // MmioRead8 of each byte in turn, the same way round: a run inside the
  // FIFO (whose bytes do not change with time) in one copy.
  void MmioReadBytes(uint32_t address, uint8_t* bytes, uint32_t count) {
    if (!FifoRun(address, count)) [[unlikely]] {
      for (uint32_t i = 0; i < count; ++i) bytes[i] = MmioRead8(address + i);
      return;
    }
    spi_->ReadFifo(address - kFifoBase, bytes, count);
    clock_.advance(config_.costs.mmio_read_ns * count);
  }
  uint16_t MmioRead16(uint32_t address);
  uint32_t MmioRead32(uint32_t address) {
    if (!SpiController::Contains(address) || mmio_log_on_) [[unlikely]]
      return MmioRead32Slow(address);
    const uint32_t value = spi_->Read32At(address - SpiController::kBase, clock_.now_ns());
    clock_.advance(config_.costs.mmio_read_ns);
    return value;
  }
  void MmioWrite32(uint32_t address, uint32_t value);
  uint8_t IoRead8(uint16_t port);
  void IoWrite8(uint16_t port, uint8_t value);
  void ReadPhysical(uint32_t address, void* destination, uint32_t length);
  // The processor actions a stall is made of are inline: a whole-part write
  // runs them hundreds of millions of times.
  uint64_t ReadMsr(uint32_t index) {
    ++msr_read_count_;
    if (msr_log_on_) [[unlikely]]
      RecordMsrRead(index);
    const uint64_t value = index - kPStateMsrBase < kPStateMsrCount
                               ? pstates_[index - kPStateMsrBase]
                               : OtherMsr(index);
    clock_.advance(config_.costs.msr_read_ns);
    return value;
  }
  uint64_t ReadTsc() {
    ++tsc_reads_;
    const uint64_t value = tsc_.At(clock_.now_ns());
    clock_.advance(config_.costs.tsc_read_ns);
    return value;
  }
  void Pause() {
    ++pauses_;
    clock_.advance(config_.costs.pause_ns);
  }
  // The spin of SpinUntilTscAfter in one step: the counter reads, pauses and
  // clock advance of "read; while the value is at or below target, pause and
  // read again", computed rather than iterated. A spin that could never end
  // (no time passes per pass, a target no counter value exceeds, or one that
  // outlasts a whole counter period) stops the process with a diagnostic.
  //
  // Inline, with a memo of spins already solved: every stall of the module
  // waits the same number of ticks, and on a counter in its direct form the
  // passes a spin takes depend only on the ticks still to go and the phase of
  // the start within a tick (TimeStampCounter.h), so a spin seen before is
  // answered from the memo and one counter evaluation that rules out a wrap.
  void SpinUntilTscAfter(uint64_t target) {
    const uint64_t t0 = clock_.now_ns();
    const uint64_t first = tsc_.At(t0);
    if (first <= target && tsc_.Direct(t0)) [[likely]] {
      const uint64_t key = SpinKey(target - first, tsc_.DirectPhase(t0));
      const SpinMemo& memo = spin_memo_[key % kSpinMemoSize];
      // Same spin as the memo's, still in the direct form at its end and not
      // wrapping at 2^64 on the way: the same passes and counter advance.
      if (memo.key == key && memo.duration_ns < tsc_.direct_limit() - t0 &&
          first <= ~uint64_t{0} - memo.advance) [[likely]] {
        tsc_reads_ += memo.passes + 1;
        pauses_ += memo.passes;
        clock_.advance(memo.duration_ns + config_.costs.tsc_read_ns);
        return;
      }
    }
    SolveSpin(target, t0, first);
  }
  // The ready wait of WaitForPartReady (platform/Primitives.h) in one step:
  // the status reads through the controller's registers and the stalls
  // between them that the loop makes, each made of this board's own accessors
  // in the loop's order (so faults, logs and observers see every one of them),
  // and, where that is provably the same, a run of identical busy reads
  // counted rather than made (below). Up to `limit` reads; `deadline_ns`
  // stops it, before a read, once the clock has passed it (a caller's bound
  // on a runaway wait; the loop has none).
  enum class ReadyWait : uint8_t { kReady, kTimeout, kDeviceError, kPastDeadline };
  struct ReadyWaitResult {
    ReadyWait outcome = ReadyWait::kTimeout;
    uint32_t busy_polls = 0;  // the busy reads, for kReady
  };
  ReadyWaitResult WaitForPartReady(uint32_t limit, uint8_t first_ready_reads,
                                   uint8_t ready_reads_after_busy,
                                   uint64_t deadline_ns = UINT64_MAX);
  // The counted runs of busy reads (on by default). They are taken only while
  // nothing that sees single reads is on (wire-log detail, an observer, the
  // MMIO log, a status fault, a fault that counts commands, a controller that
  // hangs or aborts) and the counter is in its direct form: a poll of a busy
  // part then takes a time and makes counts that depend on the counter's
  // phase at its start alone, so once a start phase comes round again the
  // polls between repeat exactly, and whole rounds of them are counted up to
  // the part's ready time, the read limit and the deadline; a single busy
  // poll from a phase seen before is stepped through from what the earlier
  // one did. Off, every read is made: for tests that compare the two. The
  // switch covers the completion wait's memo as well (below).
  void set_ready_wait_fast_path(bool on) { ready_wait_fast_path_ = on; }
  [[nodiscard]] bool ready_wait_fast_path() const { return ready_wait_fast_path_; }
  // The completion wait of WaitForCommandCompletion (platform/Primitives.h):
  // execute-register reads and stalls between them, up to 256 reads; true
  // when the bit cleared. While the command's bus time alone holds the bit,
  // nothing sees single reads or MSR reads and the counter is direct, a wait
  // takes a time and makes counts that depend only on the time left of the
  // command and the counter's phase at its start: a wait seen before from
  // those two is answered from its memo.
  bool WaitForCommandCompletion();
  void Cpuid1(uint32_t* ebx, uint32_t* edx);
  void ClflushLine(uint32_t address);
  void Wbinvd();
  void Fence();

  // The ROM window the chipset decodes from registers 0x6C/0x6E.
  [[nodiscard]] uint32_t window_base() const;
  [[nodiscard]] uint64_t window_size() const;  // 1..2^32: the decoder spans at most 4 GiB
  [[nodiscard]] bool InWindow(uint32_t address) const;
  // Flash offset a window address decodes to (address AND 0xFFFFFF, modulo the part size).
  [[nodiscard]] uint32_t WindowOffset(uint32_t address) const;

 private:
  static constexpr uint32_t kPStateMsrBase = 0xC0010064u;
  static constexpr uint32_t kPStateMsrCount = 8;
  static inline Board* current_ = nullptr;

  // The hot processor state lives in the board itself, next to the clock, so
  // the inline actions above reach it without following a pointer.
  BoardConfig config_;
  VirtualClock clock_;
  TimeStampCounter tsc_;
  std::array<uint64_t, 8> pstates_{};
  uint64_t pauses_ = 0;
  uint64_t tsc_reads_ = 0;
  uint64_t passes_per_tick_ = 0;  // spin passes per counter tick (32.32), the spin's estimate
  uint64_t spin_step_ns_ = 0;     // one pass of the spin: a counter read and a pause
  // A spin by its ticks to go (target - first value read) and start phase
  // (below 2^9); ticks of 2^54 and more, which no stall asks for, make a key
  // that is never stored, and an empty entry holds yet another.
  static uint64_t SpinKey(uint64_t ticks, uint32_t phase) {
    return ticks < (uint64_t{1} << 54) ? (ticks << 9) | phase : kNoSpinKey;
  }
  static constexpr uint64_t kNoSpinKey = ~uint64_t{0} - 1;
  static constexpr uint64_t kEmptySpinKey = ~uint64_t{0};
  struct SpinMemo {
    uint64_t key = kEmptySpinKey;  // SpinKey of the spin
    uint64_t passes = 0;           // pauses the spin made
    uint64_t duration_ns = 0;      // from the first read to the last
    uint64_t advance = 0;          // last value read - first
  };
  static constexpr size_t kSpinMemoSize = 16;
  std::array<SpinMemo, kSpinMemoSize> spin_memo_{};  // emptied when the rate changes
  struct CompletionMemo {
    uint64_t key = kEmptySpinKey;  // SpinKey of the time left and the start phase
    uint64_t duration_ns = 0;
    uint64_t tsc_reads = 0;
    uint64_t pauses = 0;
    uint64_t msr_reads = 0;
    bool done = false;  // what the wait returned
  };
  // Room for every start phase (512) of a few kinds of command (each kind
  // leaves its own time), found by a hash of the key; made at the first use,
  // emptied when the rate changes.
  static constexpr unsigned kCompletionMemoBits = 11;
  std::unique_ptr<std::array<CompletionMemo, size_t{1} << kCompletionMemoBits>> completion_memo_;
  uint64_t msr_read_count_ = 0;
  bool msr_log_on_ = true;  // the MSR read list follows the wire-log detail
  bool ready_wait_fast_path_ = true;
  std::unique_ptr<FlashPart> flash_;
  std::unique_ptr<PeiFoundation> pei_;
  std::optional<SpiController> spi_;  // in place: every register access reaches it
  std::unique_ptr<DataCache> cache_;
  std::array<uint8_t, 128> cmos_{};
  uint8_t cmos_index_ = 0;
  std::vector<PortAccess> io_log_;
  struct Cpu;
  std::unique_ptr<Cpu> cpu_;
  std::vector<std::pair<uint32_t, uint16_t>> config_space_;
  uint32_t window_base_ = 0;
  uint64_t window_size_ = 0;
  bool mmio_log_on_ = false;
  std::vector<MmioAccess> mmio_log_;
  Board* previous_ = nullptr;
  Faults armed_faults_;
  std::optional<uint64_t> tsc_hz_fault_;  // the counter's rate, whatever the P-states say

  [[noreturn]] static void NoBoard();
  [[noreturn]] static void SpinNeverEnds(const char* why);
  void SolveSpin(uint64_t target, uint64_t t0, uint64_t first);
  // One status read of the ready wait; false when the command was not
  // started or not finished (no FIFO read then).
  bool ReadPartStatus(uint8_t& status);
  // The completion wait read by read.
  bool CompletionLoop();
  // The counter reads, pauses and MSR reads of a stepped or counted stretch.
  void AddCounts(uint64_t tsc_reads, uint64_t pauses, uint64_t msr_reads) {
    tsc_reads_ += tsc_reads;
    pauses_ += pauses;
    msr_read_count_ += msr_reads;
  }
  // The ready wait's stall (StallOneMicrosecond).
  void StallOneMicrosecond();
  struct PollMark;
  // What a busy poll of the ready wait does, by the counter's phase at its
  // start (TimeStampCounter::DirectPhase): its time to the next poll's start
  // and the status read's start within it, and the counts it makes. Learnt
  // from polls made and reused across waits; emptied when the rate changes.
  struct PollStep {
    uint64_t duration_ns = 0;  // 0: not learnt
    uint64_t read_offset_ns = 0;
    uint64_t tsc_reads = 0;
    uint64_t pauses = 0;
    uint64_t msr_reads = 0;
  };
  static constexpr size_t kPollPhases = 512;  // DirectPhase is below 2^9
  std::unique_ptr<std::array<PollStep, kPollPhases>> poll_steps_;
  // The same for one status read (ReadPartStatus, without the stall after
  // it) started with the controller idle, whatever the part answers.
  std::unique_ptr<std::array<PollStep, kPollPhases>> status_read_steps_;
  // ReadPartStatus, its stalls stepped through from status_read_steps_ where
  // `may_count` holds and the start is like a learnt one's.
  bool ReadPartStatusStepped(uint8_t& status, bool may_count);
  // A whole ready wait that ended ready after busy reads, by what decides
  // everything it does when it starts with the controller idle and `may_count`
  // holding: the counter's phase, the time until the part is ready and the
  // wait's arguments. Its status reads are known by their starts (the first
  // busy one, the last busy one, the ready ones, which follow each other), its
  // counts and its time by their totals.
  struct WaitMemoKey {
    uint64_t to_ready_ns = 0;
    uint64_t shape = ~uint64_t{0};  // phase, limit and the two read counts; never a real one
    bool operator==(const WaitMemoKey&) const = default;
  };
  static constexpr uint32_t kMemoReadyReads = 4;  // longer tails of ready reads are not kept
  struct WaitMemo {
    WaitMemoKey key;
    uint64_t duration_ns = 0;
    uint64_t first_read_ns = 0;                             // from the wait's start
    uint64_t last_busy_read_ns = 0;                         // from the wait's start
    std::array<uint64_t, kMemoReadyReads> ready_read_ns{};  // from the wait's start
    uint32_t busy = 0;
    uint32_t ready_reads = 0;
    uint64_t tsc_reads = 0;
    uint64_t pauses = 0;
    uint64_t msr_reads = 0;
  };
  // What a wait being learnt saw of its own status reads that were made.
  struct WaitTrace {
    uint32_t made = 0;  // status reads made (not counted or stepped)
    uint32_t ready = 0;
    bool usable = true;  // the first read was busy, and no more ready ones than kept
    uint64_t first_read_ns = 0;
    uint64_t last_busy_read_ns = 0;
    std::array<uint64_t, kMemoReadyReads> ready_read_ns{};
  };
  static constexpr unsigned kWaitMemoBits = 11;
  std::unique_ptr<std::array<WaitMemo, size_t{1} << kWaitMemoBits>> wait_memo_;
  // The ready wait read by read, counting and stepping where `may_count`
  // lets it; `trace`, when given, is told of every status read made.
  ReadyWaitResult ReadyWaitLoop(uint32_t limit, uint8_t first_ready_reads,
                                uint8_t ready_reads_after_busy, uint64_t deadline_ns,
                                bool may_count, WaitTrace* trace);
  // One status read of a learnt step or a remembered wait: the command loaded
  // now and started at `start_ns`, with the controller idle in between.
  void StatusReadAt(uint64_t start_ns);
  // Counts whole rounds of the busy polls from `round_start` to `now`, as
  // many as fit before the part's ready time, `deadline_ns` and the counter's
  // direct form, and at most `polls_left` polls; returns the polls counted.
  uint64_t RepeatBusyPolls(const PollMark& round_start, const PollMark& now, uint64_t round_polls,
                           uint64_t polls_left, uint64_t deadline_ns);
  void RecordMsrRead(uint32_t index);
  [[nodiscard]] uint64_t OtherMsr(uint32_t index) const;
  void SetTscRate();
  void DecodeWindow();
  void LogMmio(uint32_t address, uint8_t width, bool write, uint32_t value);
  uint8_t MmioRead8Slow(uint32_t address);
  void MmioWrite8Slow(uint32_t address, uint8_t value);
  uint32_t MmioRead32Slow(uint32_t address);
  void FillLine(uint32_t line_address, uint8_t* line);
  // Fills the line at `line_address` (a miss) and returns its bytes.
  const uint8_t* FillCacheLine(uint32_t line_address);
  // The array bytes a mirrored line of the cache shares, if it is one.
  [[nodiscard]] bool MirrorValid(uint32_t line_address, uint32_t flash_offset) const;
  void BeforeFlashChange(uint32_t offset, uint32_t length);

  // Mirrored cache lines by the 64-byte array line they share: the window
  // line address + 1, 0 for none. Stale entries (lines evicted since) are told
  // apart by MirrorValid. Zeroed pages from calloc, so only the entries a
  // read touches are ever paged in.
  struct FreeDeleter {
    void operator()(uint32_t* p) const;
  };
  std::unique_ptr<uint32_t[], FreeDeleter> mirror_of_;
};

}  // namespace sim
