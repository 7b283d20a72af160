// The behavioural SPI NOR part: command decoding, the array, the status
// register with its latches, block protection and the busy timer.
//
// Every internal cycle (program, erase, status write) starts at the end of the
// chip-select period that asked for it and lasts the catalogue's typical time
// on the virtual clock. A command is judged busy or not at the start of its
// chip-select period.
#include "sim/FlashPart.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWel = 0x02;
constexpr uint8_t kFloatingBus = 0xFF;
constexpr uint32_t k4KiB = 4 * 1024;
constexpr uint32_t k64KiB = 64 * 1024;
constexpr uint32_t k16MiB = 16 * 1024 * 1024;

}  // namespace

FlashPart::FlashPart(const ChipInfo& info, VirtualClock& clock, std::vector<uint8_t> contents)
    : info_(info),
      clock_(clock),
      array_(contents.size() == info.size ? std::move(contents) : std::vector<uint8_t>(info.size, 0xFF)),
      four_byte_mode_(info.powers_on_4byte),
      power_on_four_byte_mode_(info.powers_on_4byte) {}

bool FlashPart::busy() const { return BusyAt(clock_.now_ns()); }

uint8_t FlashPart::StatusAt(uint64_t t_ns) const {
  uint8_t s = static_cast<uint8_t>(status_ & ~(kStatusBusy | kStatusWel));
  if (write_enable_) s |= kStatusWel;
  if (BusyAt(t_ns)) s |= kStatusBusy;
  return s;
}

uint8_t FlashPart::status() const { return StatusAt(clock_.now_ns()); }

void FlashPart::set_status(uint8_t value) {
  status_ = static_cast<uint8_t>(value & ~(kStatusBusy | kStatusWel));
}

void FlashPart::hold_busy_for(uint64_t ns) {
  busy_until_ns_ = std::max(busy_until_ns_, clock_.now_ns() + ns);
}

uint32_t FlashPart::Wrap(uint64_t offset) const {
  // The part decodes only the address bits its size needs. Modulo equals the
  // AND with size - 1 for the power-of-two sizes of real parts and still stays
  // inside the array for a malformed entry.
  return array_.empty() ? 0 : static_cast<uint32_t>(offset % array_.size());
}

uint8_t FlashPart::FaultyStatus(uint8_t status) {
  if (faults_.status_flicker && (status & kStatusBusy) != 0 && (++busy_polls_ & 1) == 0)
    status = static_cast<uint8_t>(status & ~kStatusBusy);
  switch (faults_.status) {
    case StatusFault::kTrue:
      return status;
    case StatusFault::kZero:
      return 0x00;
    case StatusFault::kOnes:
      return 0xFF;
    case StatusFault::kRandom:
      random_status_ ^= random_status_ << 13;
      random_status_ ^= random_status_ >> 17;
      random_status_ ^= random_status_ << 5;
      return static_cast<uint8_t>(random_status_ >> 24);
  }
  return status;
}

void FlashPart::ApplyStuckBits() {
  if (array_.empty()) return;
  if (!faults_.stuck0.empty() || !faults_.stuck1.empty()) untouched_ = false;
  if (before_change_) {
    for (const StuckBit& s : faults_.stuck0) before_change_(Wrap(s.offset), 1);
    for (const StuckBit& s : faults_.stuck1) before_change_(Wrap(s.offset), 1);
  }
  for (const StuckBit& s : faults_.stuck0) array_[Wrap(s.offset)] &= static_cast<uint8_t>(~(1u << s.bit));
  for (const StuckBit& s : faults_.stuck1) array_[Wrap(s.offset)] |= static_cast<uint8_t>(1u << s.bit);
}

bool FlashPart::ConsumeFault(int& counter) {
  if (counter < 0) return true;
  if (counter == 0) return false;
  --counter;
  return true;
}

FlashPart::Decoded FlashPart::Decode(uint8_t opcode) const {
  const uint8_t ab = four_byte_mode_ ? 4 : 3;
  // The address-mode register is decoded first so that the part answers it
  // with that register alone, whichever opcode the maker chose for it.
  if (info_.addr_mode_opcode != 0 && opcode == info_.addr_mode_opcode)
    return {Command::kAddrModeRead, 0, 0};
  switch (opcode) {
    case 0x03:
      return {Command::kRead, ab, 0};
    case 0x02:
      return {Command::kProgram, ab, 0};
    case 0x13:
      if (info_.has_4byte_opcodes) return {Command::kRead, 4, 0};
      return {};
    case 0x12:
      if (info_.has_4byte_opcodes) return {Command::kProgram, 4, 0};
      return {};
    case 0x06:
      return {Command::kWriteEnable, 0, 0};
    case 0x04:
      return {Command::kWriteDisable, 0, 0};
    case 0x50:
      if (info_.has_ewsr) return {Command::kEnableStatusWrite, 0, 0};
      return {};
    case 0x01:
      return {Command::kWriteStatus, 0, 0};
    case 0x9F:
      return {Command::kReadId, 0, 0};
    case 0x90:
      if (info_.id90_len != 0) return {Command::kReadId90, 0, 0};
      return {};
    case 0xB7:
      if (info_.size > k16MiB) return {Command::kEnter4Byte, 0, 0};
      return {};
    case 0xE9:
      if (info_.size > k16MiB) return {Command::kExit4Byte, 0, 0};
      return {};
    default:
      break;
  }
  const bool always_4byte = opcode == 0x21 || opcode == 0xDC;
  if (const std::optional<uint32_t> unit = info_.erase_size(opcode)) {
    if (opcode == 0x60 || opcode == 0xC7) return {Command::kChipErase, 0, info_.size};
    return {Command::kErase, always_4byte ? uint8_t{4} : ab, *unit};
  }
  if (always_4byte && info_.has_4byte_opcodes) {
    // 0x21 and 0xDC are the 4-byte forms of 0x20 and 0xD8 and clear the same
    // unit. A part without the 3-byte form has no 4-byte one either: uniform
    // 256 KiB sector parts decode 0xDC but not 0x21, and ignore a 4 KiB erase.
    if (const std::optional<uint32_t> unit = info_.erase_size(opcode == 0x21 ? 0x20 : 0xD8))
      return {Command::kErase, 4, *unit};
  }
  return {};
}

bool FlashPart::IsProtected(uint32_t offset, uint32_t length) const {
  const uint32_t bits = status_ & info_.bp_mask;
  if (bits == 0 || length == 0) return false;
  uint32_t protected_length = 0;
  switch (info_.protection) {
    case ProtectionScheme::kNone:
      return false;
    case ProtectionScheme::kAllOrNothing:
      return true;
    case ProtectionScheme::kTopBlocks: {
      // BP2..BP0 are the three lowest bits of the mask, in order.
      uint32_t n = 0;
      uint32_t weight = 1;
      for (uint32_t bit = 0; bit < 8 && weight <= 4; ++bit) {
        if ((info_.bp_mask & (1u << bit)) == 0) continue;
        if (bits & (1u << bit)) n |= weight;
        weight <<= 1;
      }
      if (n == 0) return false;
      protected_length = n == 7 ? size() : size() >> (7 - n);
      break;
    }
  }
  const uint64_t protected_start = uint64_t{size()} - protected_length;
  return uint64_t{offset} + length > protected_start && offset < size();
}

void FlashPart::Program(uint32_t address, std::span<const uint8_t> data, uint64_t end_ns) {
  if (data.empty() || array_.empty()) return;
  untouched_ = false;
  const uint32_t offset = Wrap(address);
  uint64_t busy_ns = 0;
  if (info_.byte_program_only) {
    if (IsProtected(offset, 1)) return;
    // A partial program leaves the last (here the only) data byte as it was.
    in_flight_.until_ns = 0;
    if (!ConsumeFault(faults_.ignore_programs) && !faults_.partial_program) {
      // One byte: the first half of it, rounded down, is nothing.
      if (faults_.keep_in_flight) KeepInFlight({offset, 1}, {0, 0});
      if (change_recorder_) change_recorder_(offset, 1, false);
      if (before_change_) before_change_(offset, 1);
      array_[offset] &= data[0];
    }
    busy_ns = info_.t_byte_program_ns;
  } else {
    const uint32_t page = info_.page_size != 0 ? std::min(info_.page_size, size()) : size();
    const uint32_t page_base = offset - offset % page;
    const uint32_t in_page = offset % page;
    // The page buffer holds the last `page` bytes clocked in; earlier ones are
    // overwritten, as on real parts.
    const size_t keep = std::min<size_t>(data.size(), page);
    const size_t first = data.size() - keep;
    const uint32_t start = static_cast<uint32_t>((in_page + first) % page);
    const uint32_t to_page_end = page - start;
    const bool refused =
        keep <= to_page_end ? IsProtected(page_base + start, static_cast<uint32_t>(keep))
                            : IsProtected(page_base + start, to_page_end) ||
                                  IsProtected(page_base, static_cast<uint32_t>(keep - to_page_end));
    if (refused) return;
    in_flight_.until_ns = 0;
    if (!ConsumeFault(faults_.ignore_programs)) {
      // The kept bytes land from `start` to the end of the page, then on from
      // the page's first byte: two plain runs, no division per byte.
      const size_t applied = faults_.partial_program ? keep - 1 : keep;
      if (faults_.keep_in_flight) {
        // Cut short, the second half of the bytes clocked in are not written.
        const uint32_t from = static_cast<uint32_t>((start + applied / 2) % page);
        const uint32_t count = static_cast<uint32_t>(applied - applied / 2);
        const uint32_t head = std::min(count, page - from);
        KeepInFlight({page_base + from, head}, {page_base, count - head});
      }
      const size_t run = std::min<size_t>(applied, to_page_end);
      if (change_recorder_) {
        if (run != 0) change_recorder_(page_base + start, static_cast<uint32_t>(run), false);
        if (applied > run) change_recorder_(page_base, static_cast<uint32_t>(applied - run), false);
      }
      // Only the bytes written, not their page: a cached line over bytes of
      // the page that stay as they are has nothing to keep.
      if (before_change_) {
        if (run != 0) before_change_(page_base + start, static_cast<uint32_t>(run));
        if (applied > run) before_change_(page_base, static_cast<uint32_t>(applied - run));
      }
      uint8_t* page_bytes = array_.data() + page_base;
      const uint8_t* kept = data.data() + first;
      for (size_t i = 0; i < run; ++i) page_bytes[start + i] &= kept[i];
      for (size_t i = run; i < applied; ++i) page_bytes[i - run] &= kept[i];
    }
    busy_ns = std::min<uint64_t>(info_.t_page_program_ns,
                                 uint64_t{info_.t_byte_first_ns} + keep * info_.t_byte_next_ns);
  }
  busy_until_ns_ = end_ns + busy_ns * faults_.program_time_factor;
  if (in_flight_.until_ns != 0) in_flight_.until_ns = busy_until_ns_;
  if (!faults_.stuck0.empty() || !faults_.stuck1.empty()) ApplyStuckBits();
}

void FlashPart::Erase(const Decoded& d, uint32_t address, uint64_t end_ns) {
  if (array_.empty()) return;
  untouched_ = false;
  const uint32_t unit = d.unit == 0 || d.unit > size() ? size() : d.unit;
  const uint32_t offset = d.command == Command::kChipErase ? 0 : Wrap(address);
  const uint32_t base = offset - offset % unit;
  if (IsProtected(base, unit)) return;
  in_flight_.until_ns = 0;
  if (!ConsumeFault(faults_.ignore_erases)) {
    // Cut short, the upper half of the unit is not erased.
    if (faults_.keep_in_flight) KeepInFlight({base + unit / 2, unit - unit / 2}, {0, 0});
    if (change_recorder_) change_recorder_(base, unit, false);
    if (before_change_) before_change_(base, unit);
    const uint8_t kept = array_[base + unit / 2];
    std::fill_n(array_.begin() + base, unit, uint8_t{0xFF});
    if (faults_.partial_erase) array_[base + unit / 2] = kept;
    if (!faults_.stuck0.empty() || !faults_.stuck1.empty()) ApplyStuckBits();
  }
  uint64_t busy_ns = info_.t_erase_other_ns;
  if (d.command == Command::kChipErase)
    busy_ns = info_.t_chip_erase_ns;
  else if (unit == k4KiB)
    busy_ns = info_.t_erase_4k_ns;
  else if (unit == k64KiB)
    busy_ns = info_.t_erase_64k_ns;
  busy_until_ns_ = end_ns + busy_ns * faults_.erase_time_factor;
  if (in_flight_.until_ns != 0) in_flight_.until_ns = busy_until_ns_;
}

void FlashPart::WriteStatus(std::span<const uint8_t> data, uint64_t end_ns) {
  if (data.empty()) return;
  set_status(data[0]);
  busy_until_ns_ = end_ns + info_.t_status_write_ns;
}

uint8_t FlashPart::Transfer(std::span<const uint8_t> out, std::span<uint8_t> in, uint64_t start_ns,
                            uint64_t end_ns) {
  if (out.empty()) {
    std::fill(in.begin(), in.end(), kFloatingBus);
    return 0;
  }
  const uint8_t opcode = out[0];
  // The ready poll runs millions of times per write: no decoding, no allocation.
  if (opcode == 0x05) {
    // The register repeats for as long as it is clocked; a poll reads one byte.
    uint8_t status = StatusAt(start_ns);
    if (faults_.status != StatusFault::kTrue || faults_.status_flicker) [[unlikely]]
      status = FaultyStatus(status);
    if (in.size() == 1)
      in[0] = status;
    else
      std::fill(in.begin(), in.end(), status);
    return 0;
  }
  return Command(out, in, start_ns, end_ns);
}

uint8_t FlashPart::Command(std::span<const uint8_t> out, std::span<uint8_t> in, uint64_t start_ns,
                           uint64_t end_ns) {
  const uint8_t opcode = out[0];
  const Decoded d = Decode(opcode);
  const std::span<const uint8_t> after_opcode = out.subspan(1);
  const auto taken = static_cast<uint8_t>(std::min<size_t>(d.address_bytes, after_opcode.size()));
  std::fill(in.begin(), in.end(), kFloatingBus);
  // A busy part ignores all but status reads; the address is still reported so
  // that the bus log decodes the bytes as they were meant.
  if (d.command == Command::kUnknown || BusyAt(start_ns)) return taken;

  // The SST status-write enable covers only the status write that follows it.
  if (d.command != Command::kWriteStatus) ewsr_ = false;

  const bool address_complete = taken == d.address_bytes;
  uint32_t address = 0;
  for (uint8_t i = 0; i < taken; ++i) address = (address << 8) | after_opcode[i];
  const std::span<const uint8_t> data = after_opcode.subspan(taken);

  switch (d.command) {
    case Command::kRead: {
      if (!address_complete || array_.empty()) break;
      // Bytes clocked out past the address already shifted data past the
      // master; the reply continues from there.
      CopyOut(Wrap(uint64_t{address} + data.size()), in);
      break;
    }
    case Command::kReadId: {
      ++id_answers_;
      const std::array<uint8_t, 3>& id =
          id_answers_ == 2 && faults_.jedec_second ? *faults_.jedec_second : info_.jedec;
      for (size_t i = 0; i < in.size(); ++i) in[i] = id[(after_opcode.size() + i) % 3];
      break;
    }
    case Command::kReadId90: {
      const size_t n = std::min<size_t>(info_.id90_len, info_.id90.size());
      for (size_t i = 0; i < in.size(); ++i) in[i] = info_.id90[(after_opcode.size() + i) % n];
      break;
    }
    case Command::kAddrModeRead: {
      uint8_t value = four_byte_mode_ ? info_.addr_mode_mask : 0;
      if (opcode == 0x70) value |= 0x80;  // flag status "ready": not busy here
      std::fill(in.begin(), in.end(), value);
      break;
    }
    case Command::kWriteEnable:
      write_enable_ = !faults_.wel_stuck;
      break;
    case Command::kWriteDisable:
      write_enable_ = false;
      break;
    case Command::kEnableStatusWrite:
      ewsr_ = !faults_.wel_stuck;
      break;
    case Command::kEnter4Byte:
      four_byte_mode_ = true;
      break;
    case Command::kExit4Byte:
      four_byte_mode_ = false;
      break;
    case Command::kProgram:
    case Command::kErase:
    case Command::kChipErase: {
      // The latch is spent by the command whether it is carried out or refused.
      const bool enabled = write_enable_;
      write_enable_ = false;
      if (!enabled || !address_complete) break;
      if (d.command == Command::kProgram)
        Program(address, data, end_ns);
      else
        Erase(d, address, end_ns);
      break;
    }
    case Command::kWriteStatus: {
      const bool enabled = write_enable_ || (info_.has_ewsr && ewsr_);
      write_enable_ = false;
      ewsr_ = false;
      if (enabled) WriteStatus(data, end_ns);
      break;
    }
    case Command::kUnknown:
      break;
  }
  return taken;
}

void FlashPart::KeepInFlight(std::pair<uint32_t, uint32_t> first,
                             std::pair<uint32_t, uint32_t> second) {
  in_flight_.runs = {first, second};
  in_flight_.old.clear();
  for (const auto& [offset, length] : in_flight_.runs)
    in_flight_.old.insert(in_flight_.old.end(), array_.begin() + offset,
                          array_.begin() + offset + length);
  in_flight_.until_ns = 1;  // set to the cycle's end once it is known
}

bool FlashPart::TearInFlight(uint64_t at_ns) {
  const bool running = in_flight_.until_ns != 0 && at_ns < in_flight_.until_ns;
  if (running) {
    const uint8_t* old = in_flight_.old.data();
    for (const auto& [offset, length] : in_flight_.runs) {
      if (length == 0) continue;
      if (change_recorder_) change_recorder_(offset, length, true);
      if (before_change_) before_change_(offset, length);
      std::copy_n(old, length, array_.begin() + offset);
      old += length;
    }
    if (!faults_.stuck0.empty() || !faults_.stuck1.empty()) ApplyStuckBits();
    busy_until_ns_ = std::min(busy_until_ns_, at_ns);
  }
  in_flight_.until_ns = 0;
  in_flight_.old.clear();
  return running;
}

void FlashPart::Reset(uint64_t at_ns) {
  TearInFlight(at_ns);
  // Whatever else kept the part busy (a status write, an earlier cycle) ends too.
  busy_until_ns_ = std::min(busy_until_ns_, at_ns);
  write_enable_ = false;
  ewsr_ = false;
  four_byte_mode_ = power_on_four_byte_mode_;
}

void FlashPart::ReadWindow(uint32_t offset, std::span<uint8_t> out) const {
  if (busy() || array_.empty()) {
    std::fill(out.begin(), out.end(), kFloatingBus);
    return;
  }
  CopyOut(Wrap(offset), out);
}

void FlashPart::CopyOut(uint32_t offset, std::span<uint8_t> out) const {
  // Contiguous runs up to the end of the array, then on from offset 0.
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = std::min(out.size() - done, array_.size() - offset);
    std::copy_n(array_.begin() + offset, n, out.begin() + done);
    done += n;
    offset = 0;
  }
}

}  // namespace sim
