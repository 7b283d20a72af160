// The simulated board: dispatch of the primitives' accesses to the devices,
// the processor model (P-state registers, time-stamp counter, CPUID, pause),
// the memory map with the ROM window behind the data cache, configuration
// space and the CMOS ports, all on the one virtual clock.
//
// Every access is seen by its device at the current modelled time and then
// advances the clock by its fixed cost.
#include "sim/Board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <unordered_map>
#include <utility>

#include "sim/DataCache.h"
#include "sim/SpiController.h"

namespace sim {
namespace {

constexpr uint32_t kPcieConfigBase = 0xE0000000u;
constexpr uint32_t kPcieConfigSize = 0x10000000u;
constexpr uint32_t kWindowStartReg = 0xA306Cu;  // 0:20.3, register 0x6C
constexpr uint32_t kWindowEndReg = 0xA306Eu;    // 0:20.3, register 0x6E
constexpr uint16_t kCmosIndexPort = 0x70;
constexpr uint16_t kCmosDataPort = 0x71;
// A line fill is a 3-byte-address read of 64 bytes on the SPI bus.
constexpr uint64_t kLineFillBusBytes = 1 + 3 + DataCache::kLineSize;
// The counter runs at the frequency of the first enabled P-state. A table that
// names no usable frequency (no enabled state, or divisor 0) does not stop or
// slow a real counter, and one that stood still would hang every wait, so the
// board's counter then runs at one tick per nanosecond. (The module's own
// fallback of 256 Hz is a figure it computes with, not a rate any counter has.)
constexpr uint64_t kUnknownRateCounterHz = 1'000'000'000ull;

// The processor's core frequency from its P-state definition registers: the
// first enabled state (bit 63), F in bits 7..0, D in bits 13..8; 0 when no
// state is enabled.
uint64_t CoreHzFromPStates(const std::array<uint64_t, 8>& pstates) {
  for (uint64_t reg : pstates) {
    if ((reg >> 63) == 0) continue;
    const uint64_t f = reg & 0xFF;
    const uint64_t d = (reg >> 8) & 0x3F;
    uint64_t mhz = 0;
    if (d == 0)
      mhz = 0;
    else if (d < 8 || d > 60)
      mhz = f * 25;
    else
      mhz = f * 200 / d;
    return mhz * 1'000'000ull;
  }
  return 0;
}

}  // namespace

// The processor state that no inline action touches.
struct Board::Cpu {
  std::unordered_map<uint32_t, uint64_t> other_msrs;
  std::vector<uint32_t> msr_reads;
  uint64_t cpuids = 0;
  uint32_t cpuid1_ebx = 0;
  uint32_t cpuid1_edx = 0;
};

Board::Board(BoardConfig config) : config_(std::move(config)), cpu_(std::make_unique<Cpu>()) {
  previous_ = current_;
  current_ = this;

  flash_ = std::make_unique<FlashPart>(config_.chip, clock_, std::move(config_.contents));
  config_.contents = {};
  flash_->set_status(config_.power_on_status);
  if (config_.power_on_4byte) flash_->set_power_on_four_byte_mode(*config_.power_on_4byte);
  // The faults that are the board's from power-on (FaultInfo::from_power_on).
  if (config_.faults.jedec_second) flash_->faults().jedec_second = config_.faults.jedec_second;
  tsc_hz_fault_ = config_.faults.tsc_hz;
  pei_ = std::make_unique<PeiFoundation>();
  spi_.emplace(clock_, *flash_, config_.spi_clock_hz);
  cache_ = std::make_unique<DataCache>();
  flash_->set_before_change(
      [this](uint32_t offset, uint32_t length) { BeforeFlashChange(offset, length); });
  cmos_ = config_.cmos;

  pstates_ = config_.pstate_msrs;
  cpu_->cpuid1_ebx = config_.cpuid1_ebx;
  cpu_->cpuid1_edx = config_.cpuid1_edx;
  cpu_->msr_reads.reserve(256);
  SetTscRate();

  config_space_ = {{kWindowStartReg, config_.window_start_reg},
                   {kWindowEndReg, config_.window_end_reg}};
  DecodeWindow();
  io_log_.reserve(64);
}

Board::~Board() {
  if (current_ == this) current_ = previous_;
}

void Board::NoBoard() {
  std::fprintf(stderr, "sim::Board::Current: module code ran with no board built\n");
  std::abort();
}

SpiController& Board::spi() { return *spi_; }
DataCache& Board::cache() { return *cache_; }

const std::vector<SpiTransaction>& Board::wire_log() const { return spi_->log(); }
const CacheStats& Board::cache_stats() const { return cache_->stats(); }

void Board::clear_logs() {
  spi_->clear_log();
  io_log_.clear();
  mmio_log_.clear();
  cpu_->msr_reads.clear();
  msr_read_count_ = 0;
  pauses_ = 0;
  tsc_reads_ = 0;
  cpu_->cpuids = 0;
  cache_->reset_stats();
}

void Board::set_wire_log_detail(bool on) {
  spi_->set_log_detail(on);
  msr_log_on_ = on;
}
bool Board::wire_log_detail() const { return spi_->log_detail(); }
void Board::set_wire_observer(SpiController::Observer observer, SpiController::RunObserver runs,
                              const SpiController::OpcodeSet& opcodes) {
  spi_->set_observer(std::move(observer), std::move(runs), opcodes);
}

std::map<uint8_t, uint64_t> Board::opcode_counts() const {
  std::map<uint8_t, uint64_t> counts;
  const auto& all = spi_->opcode_counts();
  for (size_t op = 0; op < all.size(); ++op)
    if (all[op] != 0) counts[static_cast<uint8_t>(op)] = all[op];
  return counts;
}

uint64_t Board::opcode_count(uint8_t opcode) const { return spi_->opcode_counts()[opcode]; }
uint64_t Board::transaction_count() const { return spi_->transactions(); }

void Board::set_mmio_log(bool on) {
  mmio_log_on_ = on;
  if (on) mmio_log_.reserve(1024);
}

void Board::set_cache_maintenance_ignored(bool on) { cache_->set_maintenance_ignored(on); }

void Board::set_config16(uint32_t config_address, uint16_t value) {
  auto it = std::find_if(config_space_.begin(), config_space_.end(),
                         [&](const auto& reg) { return reg.first == config_address; });
  if (it == config_space_.end())
    config_space_.emplace_back(config_address, value);
  else
    it->second = value;
  DecodeWindow();
}

uint16_t Board::config16(uint32_t config_address) const {
  for (const auto& [address, value] : config_space_)
    if (address == config_address) return value;
  return 0xFFFF;
}

void Board::set_controller_stuck_busy(bool on) { spi_->set_stuck_busy(on); }
void Board::set_controller_never_completes(bool on) { spi_->set_never_completes(on); }

void Board::ArmFaults() { ArmFaults(config_.faults); }

void Board::ArmFaults(const Faults& faults) {
  armed_faults_ = faults;
  FlashFaults& part = flash_->faults();
  auto ignore = [](IgnoreFault f, int& counter) {
    if (f != IgnoreFault::kNever) counter = f == IgnoreFault::kOnce ? 1 : -1;
  };
  if (faults.busy_at_start_us) flash_->hold_busy_for(*faults.busy_at_start_us * 1000);
  part.stuck_busy = part.stuck_busy || faults.never_ready;
  if (faults.status != StatusFault::kTrue) part.status = faults.status;
  part.wel_stuck = part.wel_stuck || faults.wel_stuck;
  ignore(faults.erase_ignored, part.ignore_erases);
  ignore(faults.program_ignored, part.ignore_programs);
  part.partial_erase = part.partial_erase || faults.partial_erase;
  part.partial_program = part.partial_program || faults.partial_program;
  part.stuck0.insert(part.stuck0.end(), faults.stuck0.begin(), faults.stuck0.end());
  part.stuck1.insert(part.stuck1.end(), faults.stuck1.begin(), faults.stuck1.end());
  flash_->ApplyStuckBits();
  if (faults.controller_stuck) spi_->set_stuck_busy(true);
  if (faults.controller_never_done) spi_->set_never_completes(true);
  if (faults.line_size)
    cpu_->cpuid1_ebx = (cpu_->cpuid1_ebx & ~0xFF00u) | ((*faults.line_size / 8u) << 8);
  if (faults.no_cache_maintenance) cache_->set_maintenance_ignored(true);
  if (faults.power_loss_after) spi_->set_power_loss_after(*faults.power_loss_after);
  // From power-on when they are the board's own; a set armed later has them
  // from now (jedec-second then acts only if the second answer is still to come).
  if (faults.jedec_second) part.jedec_second = faults.jedec_second;
  if (faults.tsc_hz && faults.tsc_hz != tsc_hz_fault_) {
    tsc_hz_fault_ = faults.tsc_hz;
    SetTscRate();
  }
  part.status_flicker = part.status_flicker || faults.status_flicker;
  if (faults.slow_erase) part.erase_time_factor = *faults.slow_erase;
  if (faults.slow_program) part.program_time_factor = *faults.slow_program;
  if (faults.controller_error != IgnoreFault::kNever)
    spi_->set_aborted_commands(faults.controller_error == IgnoreFault::kOnce ? 1 : -1);
  if ((faults.torn && faults.power_loss_after) || faults.reset_after) part.keep_in_flight = true;
  if (faults.torn && faults.power_loss_after) spi_->set_power_loss_tears(true);
  if (faults.reset_after) spi_->set_reset_after(*faults.reset_after);
  if (faults.window_remap) {
    set_config16(kWindowStartReg, faults.window_remap->first);
    set_config16(kWindowEndReg, faults.window_remap->second);
  }
}

void Board::set_cpuid1(uint32_t ebx, uint32_t edx) {
  cpu_->cpuid1_ebx = ebx;
  cpu_->cpuid1_edx = edx;
}

void Board::set_msr(uint32_t index, uint64_t value) {
  if (index - kPStateMsrBase < kPStateMsrCount) {
    pstates_[index - kPStateMsrBase] = value;
    SetTscRate();
  } else {
    cpu_->other_msrs[index] = value;
  }
}

const std::vector<uint32_t>& Board::msr_reads() const { return cpu_->msr_reads; }
uint64_t Board::cpuid_count() const { return cpu_->cpuids; }

// ---- Memory-mapped I/O ----

void Board::LogMmio(uint32_t address, uint8_t width, bool write, uint32_t value) {
  if (mmio_log_on_) mmio_log_.push_back({address, width, write, value, clock_.now_ns()});
}

uint8_t Board::MmioRead8Slow(uint32_t address) {
  uint8_t value = 0xFF;
  if (SpiController::Contains(address)) {
    value = spi_->Read8(address - SpiController::kBase);
  } else if (address - kPcieConfigBase < kPcieConfigSize) {
    const uint32_t reg = address - kPcieConfigBase;
    value = static_cast<uint8_t>(config16(reg & ~1u) >> (8 * (reg & 1u)));
  }
  LogMmio(address, 1, false, value);
  clock_.advance(config_.costs.mmio_read_ns);
  return value;
}

void Board::MmioWrite8Slow(uint32_t address, uint8_t value) {
  LogMmio(address, 1, true, value);
  if (SpiController::Contains(address)) spi_->Write8(address - SpiController::kBase, value);
  clock_.advance(config_.costs.mmio_write_ns);
}

uint16_t Board::MmioRead16(uint32_t address) {
  uint16_t value = 0xFFFF;
  if (SpiController::Contains(address)) {
    const uint32_t offset = address - SpiController::kBase;
    value = static_cast<uint16_t>(spi_->Read8(offset) | (spi_->Read8(offset + 1) << 8));
  } else if (address - kPcieConfigBase < kPcieConfigSize) {
    const uint32_t reg = address - kPcieConfigBase;
    if ((reg & 1u) == 0) {
      value = config16(reg);
    } else {
      value = static_cast<uint16_t>((config16(reg & ~1u) >> 8) | (config16(reg + 1) << 8));
    }
  }
  LogMmio(address, 2, false, value);
  clock_.advance(config_.costs.mmio_read_ns);
  return value;
}

uint32_t Board::MmioRead32Slow(uint32_t address) {
  uint32_t value = 0xFFFFFFFFu;
  if (SpiController::Contains(address)) {
    value = spi_->Read32(address - SpiController::kBase);
  } else if (address - kPcieConfigBase < kPcieConfigSize && (address & 3u) == 0) {
    const uint32_t reg = address - kPcieConfigBase;
    value = config16(reg) | (static_cast<uint32_t>(config16(reg + 2)) << 16);
  }
  LogMmio(address, 4, false, value);
  clock_.advance(config_.costs.mmio_read_ns);
  return value;
}

void Board::MmioWrite32(uint32_t address, uint32_t value) {
  LogMmio(address, 4, true, value);
  if (SpiController::Contains(address)) spi_->Write32(address - SpiController::kBase, value);
  clock_.advance(config_.costs.mmio_write_ns);
}

// ---- Legacy ports ----

uint8_t Board::IoRead8(uint16_t port) {
  uint8_t value = 0xFF;  // the index port is write-only; nothing else decodes
  if (port == kCmosDataPort) value = cmos_[cmos_index_];
  io_log_.push_back({port, false, value, clock_.now_ns()});
  clock_.advance(config_.costs.port_ns);
  return value;
}

void Board::IoWrite8(uint16_t port, uint8_t value) {
  io_log_.push_back({port, true, value, clock_.now_ns()});
  if (port == kCmosIndexPort) {
    cmos_index_ = value & 0x7F;  // bit 7 gates NMI, it is not part of the index
  } else if (port == kCmosDataPort) {
    cmos_[cmos_index_] = value;
  }
  clock_.advance(config_.costs.port_ns);
}

// ---- Memory map: the ROM window behind the data cache ----

void Board::DecodeWindow() {
  const uint32_t start = config16(kWindowStartReg);
  const uint32_t end = config16(kWindowEndReg);
  window_base_ = start << 16;
  const uint32_t last = (end << 16) | 0xFFFFu;
  window_size_ = static_cast<uint64_t>(last - window_base_) + 1;
}

uint32_t Board::window_base() const { return window_base_; }
uint64_t Board::window_size() const { return window_size_; }

bool Board::InWindow(uint32_t address) const {
  return static_cast<uint64_t>(address - window_base_) < window_size_;
}

uint32_t Board::WindowOffset(uint32_t address) const {
  const uint32_t size = flash_->size();
  const uint32_t offset = address & 0xFFFFFFu;
  return size == 0 ? offset : offset % size;
}

void Board::FillLine(uint32_t line_address, uint8_t* line) {
  const uint32_t first = WindowOffset(line_address);
  if (flash_->size() >= first + DataCache::kLineSize) {
    flash_->ReadWindow(first, std::span<uint8_t>(line, DataCache::kLineSize));
  } else {
    for (uint32_t i = 0; i < DataCache::kLineSize; ++i) {
      if (flash_->size() == 0)
        line[i] = 0xFF;
      else
        flash_->ReadWindow(WindowOffset(line_address + i), std::span<uint8_t>(line + i, 1));
    }
  }
}

void Board::FreeDeleter::operator()(uint32_t* p) const { std::free(p); }

bool Board::MirrorValid(uint32_t line_address, uint32_t flash_offset) const {
  return cache_->Mirrored(line_address) && WindowOffset(line_address) == flash_offset;
}

// A line whose 64 bytes lie in one piece in the array, aligned, read while the
// part is not busy, is what the array holds there: the cache keeps it as a
// mirror of those bytes rather than a copy, until they are about to change
// (BeforeFlashChange). Anything else (a busy part reading as 0xFF, a part
// smaller than a line, a second window line over the same bytes, an array a
// caller may change behind the part's back) is copied as before.
const uint8_t* Board::FillCacheLine(uint32_t line_address) {
  const uint32_t first = WindowOffset(line_address);
  const FlashPart& part = *flash_;
  const uint32_t size = part.size();
  if (!part.handed_out() && part.contents().size() == size && size % DataCache::kLineSize == 0 &&
      first % DataCache::kLineSize == 0 && size >= first + DataCache::kLineSize && !part.busy()) {
    if (!mirror_of_) {
      mirror_of_.reset(
          static_cast<uint32_t*>(std::calloc(size / DataCache::kLineSize, sizeof(uint32_t))));
      if (!mirror_of_) throw std::bad_alloc();
    }
    uint32_t& entry = mirror_of_[first / DataCache::kLineSize];
    if (entry == 0 || !MirrorValid(entry - 1, first)) {
      cache_->FillMirror(line_address);
      entry = line_address + 1;
      return part.contents().data() + first;
    }
  }
  DataCache::Line& filled = cache_->Fill(line_address);
  FillLine(line_address, filled.data());
  return filled.data();
}

void Board::BeforeFlashChange(uint32_t offset, uint32_t length) {
  if (!mirror_of_ || length == 0) return;
  const std::vector<uint8_t>& array = std::as_const(*flash_).contents();
  const uint64_t end = std::min<uint64_t>(uint64_t{offset} + length, array.size());
  for (uint64_t at = offset & ~uint64_t{DataCache::kLineSize - 1}; at < end;
       at += DataCache::kLineSize) {
    uint32_t& entry = mirror_of_[at / DataCache::kLineSize];
    if (entry == 0) continue;
    if (MirrorValid(entry - 1, static_cast<uint32_t>(at)))
      cache_->Materialise(entry - 1, array.data() + at);
    entry = 0;
  }
}

// Priced by what the bytes cost, not by how a caller splits them: in the
// window one line fill for each line not yet cached and a cached read for each
// byte, outside it a bus read for each byte. One range read and a loop over
// its bytes (the image's primitive) then take the same modelled time.
void Board::ReadPhysical(uint32_t address, void* destination, uint32_t length) {
  auto* out = static_cast<uint8_t*>(destination);
  uint32_t at = address;
  while (length > 0) {
    const uint32_t line_address = DataCache::LineOf(at);
    const uint32_t in_line = at - line_address;
    const uint32_t n = std::min(length, DataCache::kLineSize - in_line);
    // The window's bounds are 64 KiB aligned, so a line is wholly in or out.
    if (InWindow(at)) {
      // Whole lines cached as mirrors of consecutive array bytes (the read
      // passes of a verification) are copied in one piece, at the same price.
      if (in_line == 0 && length >= 2 * DataCache::kLineSize) {
        const uint32_t lines = cache_->MirroredRun(line_address, length / DataCache::kLineSize);
        const uint32_t first = WindowOffset(line_address);
        const uint32_t bytes = lines * DataCache::kLineSize;
        if (lines > 1 && uint64_t{first} + bytes <= flash_->size() &&
            WindowOffset(line_address + bytes - DataCache::kLineSize) ==
                first + bytes - DataCache::kLineSize) {
          std::copy_n(std::as_const(*flash_).contents().data() + first, bytes, out);
          clock_.advance(uint64_t{bytes} * config_.costs.cached_read_ns);
          out += bytes;
          at += bytes;
          length -= bytes;
          continue;
        }
      }
      const uint8_t* bytes = nullptr;
      if (const DataCache::Line* line = cache_->Find(line_address)) {
        bytes = line->data();
      } else if (cache_->Mirrored(line_address)) {
        bytes = std::as_const(*flash_).contents().data() + WindowOffset(line_address);
      } else {
        bytes = FillCacheLine(line_address);
        clock_.advance(spi_->BusTimeNs(kLineFillBusBytes));
      }
      std::copy_n(bytes + in_line, n, out);
      clock_.advance(n * config_.costs.cached_read_ns);
    } else {
      // Nothing decodes there and nothing is cached: each byte is a bus read
      // of its own, as the image's byte loop makes it.
      std::fill_n(out, n, uint8_t{0xFF});
      clock_.advance(n * config_.costs.mmio_read_ns);
    }
    out += n;
    at += n;  // wraps at 4 GiB like the address bus
    length -= n;
  }
}

// ---- Processor ----

uint64_t Board::pstate_hz() const { return CoreHzFromPStates(pstates_); }

void Board::RecordMsrRead(uint32_t index) { cpu_->msr_reads.push_back(index); }

uint64_t Board::OtherMsr(uint32_t index) const {
  const auto it = cpu_->other_msrs.find(index);
  return it == cpu_->other_msrs.end() ? 0 : it->second;
}

void Board::SetTscRate() {
  const uint64_t hz = tsc_hz_fault_ ? *tsc_hz_fault_ : CoreHzFromPStates(pstates_);
  tsc_.SetRate(hz == 0 ? kUnknownRateCounterHz : hz, clock_.now_ns());
  // Passes per tick = 10^9 / (hz x step) in 32.32 fixed point; only an
  // estimate, which the spin corrects with the counter itself.
  // The numerator, 10^9 x 2^32, fits 64 bits, so the quotient does too; the
  // product is taken in full (no 128-bit type on an i686 host).
  const uint64_t step_ns = config_.costs.tsc_read_ns + config_.costs.pause_ns;
  const Wide128 per_pass = Wide128::Product(step_ns, tsc_.hz());
  constexpr uint64_t kNumerator = uint64_t{1'000'000'000u} << 32;
  passes_per_tick_ = (per_pass.high == 0 && per_pass.low != 0) ? kNumerator / per_pass.low : 0;
  spin_step_ns_ = step_ns;
  spin_memo_.fill({});
  if (completion_memo_) completion_memo_->fill({});
  if (poll_steps_) poll_steps_->fill({});
  if (status_read_steps_) status_read_steps_->fill({});
  if (wait_memo_) wait_memo_->fill({});
}

// The spin's passes are k = 0, 1, ...: read k happens at t0 + k x (read + pause)
// and sees At() of that time; the spin ends after the first read above target,
// having made k + 1 reads and k pauses. Read values only grow (the rate cannot
// change inside the spin) until the counter wraps at 2^64, so the passes in
// which the counter is still between the first value and the target come
// first. The last of them is estimated from the rate and then found exactly
// with At() itself, so the figures are the loop's whatever the estimate.
void Board::SolveSpin(uint64_t target, uint64_t t0, uint64_t first) {
  const uint64_t read_ns = config_.costs.tsc_read_ns;
  if (first > target) {
    ++tsc_reads_;
    clock_.advance(read_ns);
    return;
  }
  const uint64_t step_ns = read_ns + config_.costs.pause_ns;
  if (step_ns == 0) SpinNeverEnds("counter reads and pauses take no time");
  if (target == std::numeric_limits<uint64_t>::max())
    SpinNeverEnds("no counter value is above the target");

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The clock time of pass k, or none past the clock's range.
  const auto time_of = [&](uint64_t k, uint64_t& t) {
    return !__builtin_mul_overflow(k, step_ns, &t) && !__builtin_add_overflow(t, t0, &t);
  };
  // The pass ends the spin (above target) or the counter has wrapped past it.
  const auto done = [&](uint64_t k) {
    uint64_t t;
    if (!time_of(k, t)) SpinNeverEnds("it outlasts the virtual clock");
    const uint64_t value = tsc_.At(t);
    return value > target || value < first;
  };
  // Estimate: the passes the ticks still to go take at the counter's rate
  // (passes per tick in 32.32 fixed point), kept inside the clock's range.
  const Wide128 product = Wide128::Product(target - first + 1, passes_per_tick_);
  uint64_t k = (product.high >> 32) != 0 ? kMax : product.ShiftedDown(32);
  if (uint64_t t; !time_of(k, t)) k = (kMax - t0) / step_ns;
  // Bracket the first finishing pass in (lo, hi] by doubling steps away from
  // the estimate, then halve: two At() calls when the estimate is right.
  uint64_t lo;
  uint64_t hi;
  if (done(k)) {
    hi = k;
    for (uint64_t step = 1;; step *= 2) {  // ends by pass 0: it reads `first`, not done
      const uint64_t probe = hi > step ? hi - step : 0;
      if (!done(probe)) {
        lo = probe;
        break;
      }
      hi = probe;
    }
  } else {
    lo = k;
    for (uint64_t step = 1;; step *= 2) {
      const uint64_t probe = kMax - lo > step ? lo + step : kMax;
      if (done(probe)) {  // stops the process past the clock's range
        hi = probe;
        break;
      }
      lo = probe;
    }
  }
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (done(mid) ? hi : lo) = mid;
  }
  k = hi;
  const uint64_t end_ns = t0 + k * step_ns;  // in range: done(hi) computed it
  const uint64_t last = tsc_.At(end_ns);
  if (last <= target) SpinNeverEnds("the counter wraps before it passes the target");
  if (tsc_.Direct(t0) && end_ns < tsc_.direct_limit() && last >= first) {
    const uint64_t key = SpinKey(target - first, tsc_.DirectPhase(t0));
    if (key != kNoSpinKey) spin_memo_[key % kSpinMemoSize] = {key, k, end_ns - t0, last - first};
  }

  tsc_reads_ += k + 1;
  pauses_ += k;
  clock_.advance(end_ns - t0 + read_ns);
}

void Board::SpinNeverEnds(const char* why) {
  std::fprintf(stderr, "sim::Board: a time-stamp counter spin never ends: %s\n", why);
  std::abort();
}

void Board::Cpuid1(uint32_t* ebx, uint32_t* edx) {
  ++cpu_->cpuids;
  *ebx = cpu_->cpuid1_ebx;
  *edx = cpu_->cpuid1_edx;
  clock_.advance(config_.costs.cpuid_ns);
}

void Board::ClflushLine(uint32_t address) {
  // CLFLUSH evicts the line of the size CPUID reports. The model keeps 64-byte
  // lines, so a larger reported line covers several of them; a smaller one (or
  // a size no cache has) still evicts a whole model line.
  const uint32_t reported = ((cpu_->cpuid1_ebx >> 8) & 0xFFu) * 8u;
  const bool wider = reported > DataCache::kLineSize && (reported & (reported - 1)) == 0;
  cache_->FlushLine(address, wider ? reported : DataCache::kLineSize);
  clock_.advance(config_.costs.clflush_ns);
}

void Board::Wbinvd() {
  cache_->FlushAll();
  clock_.advance(config_.costs.wbinvd_ns);
}

void Board::Fence() {
  cache_->Fence();
  clock_.advance(config_.costs.fence_ns);
}

}  // namespace sim
