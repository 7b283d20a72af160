// The board's answer to the ready-wait primitive: the loop of status reads and
// stalls that its contract (platform/Primitives.h) describes, made of the
// board's own accessors, and the counted runs of identical busy polls that
// make a long wait cost a handful of polls of host time.
//
// Why a run of busy polls can be counted: while the part is busy, its status
// reads answer the same byte, and nothing that reacts to single commands is
// armed (SpiController::TransactionsRepeatable, FlashPart::status_reads_true,
// no MMIO or MSR log), a poll is a fixed sequence of accesses with fixed costs
// and of stalls. A stall's spin takes a time that depends only on the ticks
// it waits and the counter's phase within a tick at its start, while the
// counter is in its direct form (TimeStampCounter.h), and every access inside
// the poll starts a fixed time, or a phase-determined one, after the poll's
// start. So the poll's duration and its counts are a function of the phase at
// its start, and the phase at the next start a function of that. When a
// start phase comes round again, the polls between are one round, which
// repeats exactly for as long as the part stays busy, the counter stays
// direct and no wrap of it is near.
//
// For the same reason one busy poll is known by its start phase alone: what
// a poll made from a phase did (its time, the start of its status read, its
// counts) is kept, and a later busy poll from that phase, in this wait or a
// later one, is stepped through from it while its status read starts before
// the part is ready. The waits of an operation are alike, so after its
// first few only the first poll of a wait and its ready reads are made, and
// of those only the transaction: a status read started with the controller
// idle also depends on the start phase alone, whatever the part answers.
//
// And a whole wait is known by its start phase and the time until the part is
// ready (with its arguments): every poll in it follows from those, so a wait
// that starts like one made before is that wait again. Its first busy read
// and its ready reads are made as transactions at the times they had, the
// busy reads between are a counted run of the first, and its counts and time
// are added at once. The waits of a long operation are a handful of such
// starts repeated (a program of a full chunk leaves the same time to ready
// every time), so most of its waits cost three transactions.
#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "sim/Board.h"

namespace sim {
namespace {

constexpr uint32_t kOpcodeReg = SpiController::kBase + SpiController::kOpcode;
constexpr uint32_t kTxCountReg = SpiController::kBase + SpiController::kTxCount;
constexpr uint32_t kRxCountReg = SpiController::kBase + SpiController::kRxCount;
constexpr uint32_t kStatusReg = SpiController::kBase + SpiController::kStatus;
constexpr uint32_t kExecuteReg = SpiController::kBase + SpiController::kExecute;
constexpr uint32_t kFifo = SpiController::kBase + SpiController::kFifo;
constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kWriteInProgress = 0x01;
constexpr uint32_t kControllerPolls = 255;  // stalls the start and completion waits allow
constexpr uint32_t kPStateMsr = 0xC0010064u;
constexpr uint32_t kPStateCount = 8;
// The counter's values a round may cover, with room for a stall's target
// above them: far more than any round, far less than the counter's range.
constexpr uint64_t kWrapMargin = uint64_t{1} << 32;
// Counter values read from `first` to `last` on a stretch that is stepped or
// learnt: they only grew, and stay that margin short of a wrap.
bool ShortOfWrap(uint64_t first, uint64_t last) {
  return last >= first && last <= std::numeric_limits<uint64_t>::max() - kWrapMargin;
}
// Polls a round is looked for in before the marks start afresh.
constexpr size_t kRoundMarks = 64;

}  // namespace

// The board's state at the start of a poll, for finding rounds. No member
// initialisers: a wait's marks are written before they are read, and most
// waits are over in a few polls, so zeroing all of them would cost more than
// the wait.
struct Board::PollMark {
  uint64_t t_ns;
  uint64_t tsc_reads;
  uint64_t pauses;
  uint64_t msr_reads;
  uint32_t phase;
};

bool Board::ReadPartStatus(uint8_t& status) {
  MmioWrite8(kOpcodeReg, kReadStatus);
  MmioWrite8(kTxCountReg, 0);
  MmioWrite8(kRxCountReg, 1);
  bool started = false;
  for (uint32_t stalls = 0;;) {
    if ((MmioRead32(kStatusReg) & SpiController::kStatusBusy) == 0) {
      const uint8_t execute = MmioRead8(kExecuteReg);
      MmioWrite8(kExecuteReg, static_cast<uint8_t>(execute | SpiController::kExecuteStart));
      started = true;
      break;
    }
    StallOneMicrosecond();
    if (++stalls == kControllerPolls) break;
  }
  const bool finished = CompletionLoop();
  if (!finished || !started) return false;
  status = MmioRead8(kFifo);  // behind a TX count of 0
  return true;
}

bool Board::CompletionLoop() {
  for (uint32_t stalls = 0;; ++stalls) {
    if ((MmioRead8(kExecuteReg) & SpiController::kExecuteStart) == 0) return true;
    if (stalls == kControllerPolls) return false;
    StallOneMicrosecond();
  }
}

bool Board::WaitForCommandCompletion() {
  const uint64_t now = clock_.now_ns();
  const uint64_t left = spi_->RunningLeftAt(now);
  if (!ready_wait_fast_path_ || mmio_log_on_ || msr_log_on_ || left == 0 || !tsc_.Direct(now))
    return CompletionLoop();
  const uint64_t key = SpinKey(left, tsc_.DirectPhase(now));
  if (!completion_memo_)
    completion_memo_ =
        std::make_unique<std::array<CompletionMemo, size_t{1} << kCompletionMemoBits>>();
  CompletionMemo& memo =
      (*completion_memo_)[(key * 0x9E3779B97F4A7C15u) >> (64 - kCompletionMemoBits)];
  const uint64_t first = tsc_.At(now);
  // The same wait as the memo's, still direct at its end and short of a wrap.
  if (memo.key == key && memo.duration_ns < tsc_.direct_limit() - now) {
    const uint64_t last = tsc_.At(now + memo.duration_ns);
    if (ShortOfWrap(first, last)) {
      clock_.advance(memo.duration_ns);
      AddCounts(memo.tsc_reads, memo.pauses, memo.msr_reads);
      return memo.done;
    }
  }
  const uint64_t tsc_reads = tsc_reads_;
  const uint64_t pauses = pauses_;
  const uint64_t msr_reads = msr_read_count_;
  const bool done = CompletionLoop();
  const uint64_t end = clock_.now_ns();
  const uint64_t last = tsc_.At(end);
  if (key != kNoSpinKey && tsc_.Direct(end) && ShortOfWrap(first, last))
    memo = {key, end - now, tsc_reads_ - tsc_reads, pauses_ - pauses, msr_read_count_ - msr_reads,
            done};
  return done;
}

void Board::StatusReadAt(uint64_t start_ns) {
  spi_->Write8(SpiController::kOpcode, kReadStatus);
  spi_->Write8(SpiController::kTxCount, 0);
  spi_->Write8(SpiController::kRxCount, 1);
  clock_.advance(start_ns - clock_.now_ns());
  spi_->Write8(SpiController::kExecute, static_cast<uint8_t>(spi_->Read8(SpiController::kExecute) |
                                                             SpiController::kExecuteStart));
}

bool Board::ReadPartStatusStepped(uint8_t& status, bool may_count) {
  const uint64_t now = clock_.now_ns();
  // With the controller idle at the start, the read's accesses, stalls and
  // their times depend on the counter's phase alone while it stays direct:
  // the command is loaded, started at the first look and waited for, and the
  // transaction itself is made as the read makes it.
  const bool steady = may_count && tsc_.Direct(now) && !spi_->BusyAt(now) && !spi_->RunningAt(now);
  if (!steady) return ReadPartStatus(status);
  const uint32_t phase = tsc_.DirectPhase(now) % kPollPhases;
  PollStep& step = (*status_read_steps_)[phase];
  if (step.duration_ns != 0 && step.duration_ns < tsc_.direct_limit() - now) {
    const uint64_t first = tsc_.At(now);
    const uint64_t last = tsc_.At(now + step.duration_ns);
    if (ShortOfWrap(first, last)) {
      StatusReadAt(now + step.read_offset_ns);
      clock_.advance(step.duration_ns - step.read_offset_ns);
      AddCounts(step.tsc_reads, step.pauses, step.msr_reads);
      status = spi_->Read8(SpiController::kFifo);
      return true;
    }
  }
  const uint64_t tsc_reads = tsc_reads_;
  const uint64_t pauses = pauses_;
  const uint64_t msr_reads = msr_read_count_;
  const uint64_t transactions = spi_->transactions();
  if (!ReadPartStatus(status)) return false;
  const uint64_t end = clock_.now_ns();
  const uint64_t last = tsc_.At(end);
  // Learnt from one that ran its command, direct and short of a wrap throughout.
  if (spi_->transactions() == transactions + 1 && tsc_.Direct(end) &&
      ShortOfWrap(tsc_.At(now), last))
    step = {end - now, spi_->last_start_ns() - now, tsc_reads_ - tsc_reads, pauses_ - pauses,
            msr_read_count_ - msr_reads};
  return true;
}

void Board::StallOneMicrosecond() {
  // The core frequency from the first enabled P-state, in whole megahertz,
  // is the stall's ticks; no enabled state waits for none.
  uint64_t ticks = 0;
  for (uint32_t index = 0; index < kPStateCount; ++index) {
    const uint64_t pstate = ReadMsr(kPStateMsr + index);
    if ((pstate >> 63) == 0) continue;
    const uint32_t fid = static_cast<uint32_t>(pstate & 0xFF);
    const uint32_t did = static_cast<uint32_t>((pstate >> 8) & 0x3F);
    if (did == 0)
      ticks = 0;
    else if (did < 8 || did > 60)
      ticks = fid * 25u;
    else
      ticks = fid * 200u / did;
    break;
  }
  SpinUntilTscAfter(ReadTsc() + ticks);
}

Board::ReadyWaitResult Board::WaitForPartReady(uint32_t limit, uint8_t first_ready_reads,
                                               uint8_t ready_reads_after_busy,
                                               uint64_t deadline_ns) {
  // Whether busy polls may be counted: fixed for the whole wait, as nothing
  // the wait does turns any of these on or off.
  const bool may_count = ready_wait_fast_path_ && !mmio_log_on_ && !msr_log_on_ &&
                         spi_->TransactionsRepeatable() && flash_->status_reads_true();
  if (may_count && !poll_steps_) {
    poll_steps_ = std::make_unique<std::array<PollStep, kPollPhases>>();
    status_read_steps_ = std::make_unique<std::array<PollStep, kPollPhases>>();
    wait_memo_ = std::make_unique<std::array<WaitMemo, size_t{1} << kWaitMemoBits>>();
  }
  // A wait that starts like a remembered one does what it did: the same
  // status reads at the same times after its start (the first busy one made,
  // the busy ones after it counted as a run of it, the ready ones made), and
  // the same counts and time. That holds while the counter stays direct and
  // short of a wrap, and no deadline falls inside it; the part's answers come
  // from the part itself.
  const uint64_t now = clock_.now_ns();
  const uint64_t ready_at = flash_->ready_at_ns();
  WaitMemo* memo = nullptr;
  WaitMemoKey key;
  if (may_count && tsc_.Direct(now) && !spi_->BusyAt(now) && !spi_->RunningAt(now) &&
      ready_at > now && ready_at != UINT64_MAX) {
    key = {ready_at - now, uint64_t{tsc_.DirectPhase(now) % kPollPhases} | (uint64_t{limit} << 9) |
                               (uint64_t{first_ready_reads} << 41) |
                               (uint64_t{ready_reads_after_busy} << 49)};
    const uint64_t hash =
        (key.to_ready_ns * 0x9E3779B97F4A7C15u) ^ (key.shape * 0xC2B2AE3D27D4EB4Fu);
    memo = &(*wait_memo_)[hash >> (64 - kWaitMemoBits)];
    if (memo->key == key && memo->duration_ns <= deadline_ns - std::min(deadline_ns, now) &&
        memo->duration_ns < tsc_.direct_limit() - now &&
        ShortOfWrap(tsc_.At(now), tsc_.At(now + memo->duration_ns))) {
      StatusReadAt(now + memo->first_read_ns);
      if (memo->busy > 1)
        spi_->RepeatLast(memo->busy - 1, memo->last_busy_read_ns - memo->first_read_ns);
      for (uint32_t i = 0; i < memo->ready_reads; ++i) StatusReadAt(now + memo->ready_read_ns[i]);
      clock_.advance(now + memo->duration_ns - clock_.now_ns());
      AddCounts(memo->tsc_reads, memo->pauses, memo->msr_reads);
      return {ReadyWait::kReady, memo->busy};
    }
  }
  if (memo == nullptr)
    return ReadyWaitLoop(limit, first_ready_reads, ready_reads_after_busy, deadline_ns, may_count,
                         nullptr);

  WaitTrace trace;
  const uint64_t tsc_reads = tsc_reads_;
  const uint64_t pauses = pauses_;
  const uint64_t msr_reads = msr_read_count_;
  const uint64_t transactions = spi_->transactions();
  const ReadyWaitResult result = ReadyWaitLoop(limit, first_ready_reads, ready_reads_after_busy,
                                               deadline_ns, may_count, &trace);
  const uint64_t end = clock_.now_ns();
  // Learnt from a wait that read busy first, then ready as often as it
  // needed, every read a transaction of its own or of a counted run, the
  // counter direct and short of a wrap throughout.
  if (result.outcome == ReadyWait::kReady && trace.usable &&
      trace.ready == ready_reads_after_busy && result.busy_polls >= 1 &&
      spi_->transactions() - transactions == uint64_t{result.busy_polls} + trace.ready &&
      tsc_.Direct(end) && ShortOfWrap(tsc_.At(now), tsc_.At(end))) {
    *memo = {key,
             end - now,
             trace.first_read_ns - now,
             trace.last_busy_read_ns - now,
             {},
             result.busy_polls,
             trace.ready,
             tsc_reads_ - tsc_reads,
             pauses_ - pauses,
             msr_read_count_ - msr_reads};
    for (uint32_t i = 0; i < trace.ready; ++i)
      memo->ready_read_ns[i] = trace.ready_read_ns[i] - now;
  }
  return result;
}

Board::ReadyWaitResult Board::ReadyWaitLoop(uint32_t limit, uint8_t first_ready_reads,
                                            uint8_t ready_reads_after_busy, uint64_t deadline_ns,
                                            bool may_count, WaitTrace* trace) {
  std::array<PollMark, kRoundMarks> marks;
  size_t marked = 0;  // marks of the busy polls since the last ready read or count
  // Busy polls stepped through from what earlier ones did (PollStep): their
  // clock time and counts are applied as they go, their status reads are
  // handed to the controller in one run before anything else reaches it.
  uint64_t stepped = 0;
  uint64_t stepped_read_ns = 0;  // the last stepped status read's start
  const auto hand_over_stepped = [&] {
    if (stepped == 0) return;
    spi_->RepeatLast(stepped, stepped_read_ns - spi_->last_start_ns());
    stepped = 0;
  };

  uint32_t needed = first_ready_reads;
  uint32_t busy = 0;
  bool after_busy = false;  // the poll before this one read busy
  for (uint64_t polls = 0; polls < limit;) {
    const uint64_t now = clock_.now_ns();
    if (now > deadline_ns) {
      hand_over_stepped();
      return {ReadyWait::kPastDeadline, busy};
    }
    const bool steady = may_count && after_busy && tsc_.Direct(now);
    if (steady) {
      const PollMark mark{now, tsc_reads_, pauses_, msr_read_count_, tsc_.DirectPhase(now)};
      size_t round = 0;
      while (round < marked && marks[round].phase != mark.phase) ++round;
      if (round < marked) {
        hand_over_stepped();
        const uint64_t counted =
            RepeatBusyPolls(marks[round], mark, marked - round, limit - polls, deadline_ns);
        marked = 0;
        if (counted != 0) {
          busy += static_cast<uint32_t>(counted);
          polls += counted;
          continue;  // marks afresh from the start of the next poll
        }
      }
      if (marked == marks.size()) marked = 0;
      marks[marked++] = mark;

      // A busy poll from this phase was made before, with the counter in its
      // direct form throughout: this one, whose status read also starts
      // before the part is ready, makes the same accesses at the same times
      // after its start, and its counter values stay short of a wrap.
      const PollStep& step = (*poll_steps_)[mark.phase % kPollPhases];
      if (step.duration_ns != 0 && now + step.read_offset_ns < flash_->ready_at_ns() &&
          step.duration_ns < tsc_.direct_limit() - now) {
        const uint64_t first = tsc_.At(now);
        const uint64_t last = tsc_.At(now + step.duration_ns);
        if (ShortOfWrap(first, last)) {
          ++polls;
          ++busy;
          ++stepped;
          stepped_read_ns = now + step.read_offset_ns;
          AddCounts(step.tsc_reads, step.pauses, step.msr_reads);
          clock_.advance(step.duration_ns);
          continue;
        }
      }
    } else {
      marked = 0;
    }

    hand_over_stepped();
    ++polls;
    uint8_t status = 0;
    const uint64_t before_ns = spi_->last_start_ns();
    if (!ReadPartStatusStepped(status, may_count)) return {ReadyWait::kDeviceError, busy};
    if (trace != nullptr) {
      const bool ready = (status & kWriteInProgress) == 0;
      if (trace->made++ == 0) {
        trace->first_read_ns = spi_->last_start_ns();
        trace->usable = !ready;
      }
      if (ready) {
        if (trace->ready == 0) trace->last_busy_read_ns = before_ns;
        if (trace->ready == kMemoReadyReads)
          trace->usable = false;
        else
          trace->ready_read_ns[trace->ready++] = spi_->last_start_ns();
      }
    }
    if ((status & kWriteInProgress) == 0) {
      after_busy = false;
      marked = 0;
      if (--needed == 0) return {ReadyWait::kReady, busy};
      continue;
    }
    after_busy = true;
    needed = ready_reads_after_busy;
    ++busy;
    const uint64_t read_ns = spi_->last_start_ns();
    StallOneMicrosecond();
    if (steady) {
      // Learnt while the whole poll kept the counter direct and short of a wrap.
      const uint64_t end = clock_.now_ns();
      const uint64_t last = tsc_.At(end);
      if (tsc_.Direct(end) && ShortOfWrap(tsc_.At(now), last)) {
        const PollMark& mark = marks[marked - 1];
        (*poll_steps_)[mark.phase % kPollPhases] = {
            end - now, read_ns - now, tsc_reads_ - mark.tsc_reads, pauses_ - mark.pauses,
            msr_read_count_ - mark.msr_reads};
      }
    }
  }
  hand_over_stepped();
  return {ReadyWait::kTimeout, busy};
}

uint64_t Board::RepeatBusyPolls(const PollMark& round_start, const PollMark& now,
                                uint64_t round_polls, uint64_t polls_left, uint64_t deadline_ns) {
  const uint64_t round_ns = now.t_ns - round_start.t_ns;
  if (round_ns == 0) return 0;
  // Whole rounds from now: every status read in them starts before the part
  // is ready (they all start before the last round ends), none starts past
  // the deadline, and one round more stays in the counter's direct form and
  // short of a wrap, so that the rounds counted and the polls after them
  // meet the counter the recorded round met.
  uint64_t rounds = polls_left / round_polls;
  const uint64_t ready_at = flash_->ready_at_ns();
  if (ready_at <= now.t_ns || deadline_ns < now.t_ns) return 0;
  rounds = std::min(rounds, (ready_at - now.t_ns) / round_ns);
  rounds = std::min(rounds, (deadline_ns - now.t_ns) / round_ns);
  const uint64_t direct_rounds = (tsc_.direct_limit() - now.t_ns) / round_ns;  // now is direct
  if (direct_rounds < 2) return 0;
  rounds = std::min(rounds, direct_rounds - 1);
  if (rounds == 0) return 0;
  const uint64_t first = tsc_.At(now.t_ns);
  const uint64_t last = tsc_.At(now.t_ns + (rounds + 1) * round_ns);
  if (!ShortOfWrap(first, last)) return 0;

  const uint64_t shift_ns = rounds * round_ns;
  const uint64_t polls = rounds * round_polls;
  clock_.advance(shift_ns);
  AddCounts(rounds * (now.tsc_reads - round_start.tsc_reads),
            rounds * (now.pauses - round_start.pauses),
            rounds * (now.msr_reads - round_start.msr_reads));
  spi_->RepeatLast(polls, shift_ns);
  return polls;
}

}  // namespace sim
