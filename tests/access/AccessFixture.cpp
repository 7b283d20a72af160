/*
 * Boots a simulated board into a known state and turns its SPI log and flash contents into values
 * a test can compare. Boot runs the module entry before it clears the logs and arms the faults, so
 * the views begin with the test's own commands. Changes filters the text Wire builds, while
 * Opcodes reads the same log uncollapsed.
 */
#include "AccessFixture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace access_test {

sim::ChipInfo PartAnswering(std::array<uint8_t, 3> jedec, uint32_t size) {
  return sim::GenericChip(jedec, {0xFF, 0xFF, 0xFF}, 0, size);
}

sim::ChipInfo Catalogued(const char* name) {
  const sim::ChipInfo* chip = sim::FindChip(name);
  if (chip == nullptr) {
    // A fatal ASSERT_ cannot be used in a function that returns a value, so the failure is
    // recorded and a usable part is still returned.
    ADD_FAILURE() << name << " is not in the catalogue";
    return sim::DefaultChip();
  }
  return *chip;
}

sim::ChipInfo Winbond32MiB() { return Catalogued("W25Q256JV"); }

std::unique_ptr<engine::HostBoard> Boot(const BoardSetup& setup) {
  sim::BoardConfig config;
  config.chip = setup.chip;
  config.window_start_reg = setup.window_start;
  config.window_end_reg = setup.window_end;
  config.power_on_status = setup.status;
  config.power_on_4byte = setup.four_byte;
  for (const char* fault : setup.faults) sim::AddFault(fault, config.faults);
  auto board = std::make_unique<engine::HostBoard>(config);
  if (setup.identify) board->RunModuleEntry();
  board->clear_logs();
  board->ArmFaults();
  return board;
}

namespace {

std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof(text), "%0*X", digits, value);
  return text;
}

}  // namespace

std::vector<std::string> Wire(const sim::Board& board) {
  std::vector<std::string> out;
  bool in_poll_run = false;
  for (const sim::SpiTransaction& t : board.wire_log()) {
    const bool poll = t.opcode == 0x05 && t.address_bytes == 0 && t.tx.empty();
    // Only adjacent polls merge: opcodes 05 05 06 20 05 05 give four entries, with one 05 at each
    // end.
    if (poll && in_poll_run) continue;
    in_poll_run = poll;
    std::string entry = Hex(t.opcode, 2);
    // Two digits per address byte make the width visible: 0x10000 prints as 010000 with three
    // bytes and 00010000 with four.
    if (t.address) entry += "@" + Hex(*t.address, 2 * t.address_bytes);
    if (!t.tx.empty() && t.tx.size() <= 4) {
      entry += ":";
      for (uint8_t b : t.tx) entry += Hex(b, 2);
    } else if (!t.tx.empty()) {
      entry += "+" + std::to_string(t.tx.size());
    }
    if (!t.rx.empty() && !poll) entry += "<" + std::to_string(t.rx.size());
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> Changes(const sim::Board& board) {
  std::vector<std::string> out;
  for (const std::string& entry : Wire(board)) {
    const std::string op = entry.substr(0, 2);
    // Hex pads the opcode to two digits, so the prefix is the whole opcode.
    if (op == "05" || op == "03" || op == "13" || op == "15") continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<uint8_t> Opcodes(const sim::Board& board) {
  std::vector<uint8_t> out;
  for (const sim::SpiTransaction& t : board.wire_log()) out.push_back(t.opcode);
  return out;
}

void FillPattern(sim::Board& board, uint32_t offset, uint32_t length, uint8_t seed) {
  std::vector<uint8_t>& image = board.flash().contents();
  for (uint32_t i = 0; i < length; ++i) {
    // The pattern repeats after 255 bytes, not 256, so neighbouring 256-byte pages differ.
    image[offset + i] = static_cast<uint8_t>((i * 7u + seed) % 0xFF);  // 0x00..0xFE
  }
}

std::vector<uint32_t> ChangedOutside(const std::vector<uint8_t>& before,
                                     const std::vector<uint8_t>& after, uint32_t from,
                                     uint32_t length) {
  std::vector<uint32_t> changed;
  for (uint32_t i = 0; i < before.size(); ++i) {
    // Testing the lower bound first keeps the subtraction from wrapping, and from + length is
    // never formed.
    if (i >= from && i - from < length) continue;
    if (before[i] != after[i]) changed.push_back(i);
  }
  return changed;
}

bool AllErased(const std::vector<uint8_t>& image, uint32_t from, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i)
    if (image[from + i] != 0xFF) return false;
  return true;
}

}  // namespace access_test
