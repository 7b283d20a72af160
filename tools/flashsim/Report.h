// How flashsim shows what happened on the board: one JSON object for scripts,
// or lines for a person.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sim/Board.h"
#include "tools/flashsim/Session.h"

namespace flashsim {

using Json = nlohmann::ordered_json;

// "0x" and at least `digits` upper-case hex digits (1 to 16): Hex(0x1F, 4) is
// "0x001F".
std::string Hex(uint64_t value, int digits);
// "0x" and as many digits as the value needs: HexNumber(0x1F) is "0x1F".
inline std::string HexNumber(uint64_t value) { return Hex(value, 1); }
// Bytes as hex digits, first byte first ("EF4018").
std::string HexBytes(std::span<const uint8_t> bytes);
// The same digits, added to the end of `text`.
void AppendHexBytes(std::string& text, std::span<const uint8_t> bytes);

// The identification bytes as the part sent them, from the module's flash id
// (the first byte received is its low byte).
std::array<uint8_t, 3> JedecBytes(uint32_t flash_id);

Json SpiToJson(const std::vector<sim::SpiTransaction>& log);
// Prints `object` on one line with a last member "spi" written straight from
// `log`, transaction by transaction: the log of a whole-part write runs to
// millions of entries, far too many to build as a document first.
void PrintJsonWithSpi(std::ostream& out, const Json& object,
                      const std::vector<sim::SpiTransaction>& log);
Json IoToJson(const std::vector<sim::PortAccess>& log);
// {"0x05": 12, ...}
Json OpcodeCountsToJson(const std::map<uint8_t, uint64_t>& counts);

// The boot's identification, window and Setup fields: everything `boot --json`
// prints except its logs and time.
Json BootFieldsToJson(const BootRecord& boot);

// Two status polls a folded log shows as one line: the same opcode, no
// address, nothing sent and the same bytes received.
bool SamePoll(const sim::SpiTransaction& a, const sim::SpiTransaction& b);
// One transaction on one line: "0x03 addr 0x001000 (3) rx 5AA5".
std::string DescribeTransaction(const sim::SpiTransaction& t);

// "EFI_DEVICE_ERROR": the status's name, as the "result_name" fields give it.
std::string StatusName(EFI_STATUS status);
// "0x80000007 (device error)"
std::string DescribeStatus(EFI_STATUS status);
// "1.234 ms", "150.000 ms", "12.345 s"
std::string DescribeDuration(uint64_t ns);

// Lines for a person.
void PrintBoot(std::ostream& out, const BootRecord& boot);
// Lists the transactions, runs of identical status polls folded into one line;
// when more than `max_lines` lines would be printed, only the count per opcode.
void PrintTransactions(std::ostream& out, const std::vector<sim::SpiTransaction>& log,
                       const std::map<uint8_t, uint64_t>& counts, size_t max_lines);
void PrintOpcodeCounts(std::ostream& out, const std::map<uint8_t, uint64_t>& counts);
// Classic hex dump: offset, 16 bytes, printable text.
void PrintHexDump(std::ostream& out, uint64_t first_address, std::span<const uint8_t> bytes);

}  // namespace flashsim
