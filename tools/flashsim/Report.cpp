// JSON and text presentation of flashsim's results.
#include "tools/flashsim/Report.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "tools/flashsim/CommandSetView.h"

namespace flashsim {
// `digits` is a minimum, not a limit: Hex(0x5, 2) gives "0x05" and Hex(0x1234, 2) gives "0x1234".
// With at most 16 digits, the prefix and the final zero, the text takes 19 of the 24 characters.
std::string Hex(uint64_t value, int digits) {
  digits = std::clamp(digits, 1, 16);
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

namespace {

// The limit counts bytes, not digits: 20 bytes with a limit of 16 give 32 digits and then "... (20
// bytes)".
std::string ShortHex(std::span<const uint8_t> bytes, size_t limit) {
  if (bytes.size() <= limit) return HexBytes(bytes);
  return HexBytes(bytes.first(limit)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace

// The times are left out of the comparison on purpose: repeats of one status read differ in
// nothing else. A transaction that carries an address or sends data never matches, and a changed
// answer ends the run, so the value that ended a wait stays visible in PrintTransactions.
bool SamePoll(const sim::SpiTransaction& a, const sim::SpiTransaction& b) {
  return a.opcode == b.opcode && a.address_bytes == 0 && b.address_bytes == 0 && a.tx.empty() &&
         b.tx.empty() && a.rx == b.rx;
}

std::string DescribeTransaction(const sim::SpiTransaction& t) {
  std::ostringstream line;
  line << Hex(t.opcode, 2);
  // Two digits for each address byte, so the width shows the address mode: 0x1234 sent in 3 bytes
  // prints as "0x001234 (3)".
  if (t.address)
    line << " addr " << Hex(*t.address, 2 * t.address_bytes) << " (" << int{t.address_bytes} << ")";
  if (!t.tx.empty()) line << " tx " << ShortHex(t.tx, 16);
  if (!t.rx.empty()) line << " rx " << ShortHex(t.rx, 16);
  return line.str();
}

// Adds to what `text` already holds, high digit first and with no separator: 0x3C becomes "3C".
void AppendHexBytes(std::string& text, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  AppendHexBytes(text, bytes);
  return text;
}

// The lowest byte of the id comes first: 0x123456 gives 12 last, as 56 34 12. Bits 24 to 31 are
// dropped.
std::array<uint8_t, 3> JedecBytes(uint32_t flash_id) {
  return {static_cast<uint8_t>(flash_id), static_cast<uint8_t>(flash_id >> 8),
          static_cast<uint8_t>(flash_id >> 16)};
}

// PrintJsonWithSpi writes the same fields by hand, so a field added or renamed here has to change
// there too if the two are to agree.
Json SpiToJson(const std::vector<sim::SpiTransaction>& log) {
  Json list = Json::array();
  for (const sim::SpiTransaction& t : log) {
    Json entry;
    entry["opcode"] = t.opcode;
    entry["address_bytes"] = t.address_bytes;
    // null and not 0, since 0 is a valid flash address.
    entry["address"] = t.address ? Json(*t.address) : Json(nullptr);
    entry["tx"] = HexBytes(t.tx);
    entry["rx"] = HexBytes(t.rx);
    entry["start_ns"] = t.start_ns;
    entry["end_ns"] = t.end_ns;
    list.push_back(std::move(entry));
  }
  return list;
}

// Writes the log entry by entry straight to the stream, so that a long log needs no JSON tree and
// no single huge string. `object` must be a JSON object: its last character is taken off as the
// closing brace, and "spi" goes in as the last member before a new one.
void PrintJsonWithSpi(std::ostream& out, const Json& object,
                      const std::vector<sim::SpiTransaction>& log) {
  std::string text = object.dump();
  text.pop_back();  // the closing brace
  // {"a":1} continues as {"a":1,"spi":[ while an empty object continues as {"spi":[ because a
  // comma there would be invalid JSON.
  if (!object.empty()) text.push_back(',');
  text += "\"spi\":[";
  out << text;
  std::string entry;
  for (size_t i = 0; i < log.size(); ++i) {
    const sim::SpiTransaction& t = log[i];
    // Cleared and not built anew, so the string's memory serves the next entry.
    entry.clear();
    if (i != 0) entry.push_back(',');
    entry += "{\"opcode\":" + std::to_string(t.opcode);
    entry += ",\"address_bytes\":" + std::to_string(t.address_bytes);
    entry += ",\"address\":" + (t.address ? std::to_string(*t.address) : std::string("null"));
    // Hex digits need no escaping, which is why the strings can be put together by hand.
    entry += ",\"tx\":\"" + HexBytes(t.tx) + "\",\"rx\":\"" + HexBytes(t.rx) + "\"";
    entry += ",\"start_ns\":" + std::to_string(t.start_ns);
    entry += ",\"end_ns\":" + std::to_string(t.end_ns) + "}";
    out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  }
  out << "]}\n";
}

Json IoToJson(const std::vector<sim::PortAccess>& log) {
  Json list = Json::array();
  for (const sim::PortAccess& access : log) {
    Json entry;
    entry["port"] = access.port;
    entry["write"] = access.write;
    entry["value"] = access.value;
    entry["time_ns"] = access.time_ns;
    list.push_back(std::move(entry));
  }
  return list;
}

Json OpcodeCountsToJson(const std::map<uint8_t, uint64_t>& counts) {
  // Starts as an object, so that an empty map gives {} and not null.
  Json object = Json::object();
  for (const auto& [opcode, count] : counts) object[Hex(opcode, 2)] = count;
  return object;
}

// The log of SPI transactions is not among these fields.
Json BootFieldsToJson(const BootRecord& boot) {
  Json j;
  j["entry_status"] = boot.entry_status;
  j["rom_window"] = {{"base", boot.rom_base}, {"size", boot.rom_size}};
  j["identified"] = boot.identified;
  j["part_name"] = boot.part_name ? Json(*boot.part_name) : Json(nullptr);
  j["flash_id"] = boot.flash_id;
  j["jedec_id"] = HexBytes(JedecBytes(boot.flash_id));
  j["flash_size"] = boot.flash_size;
  j["program_granule"] = boot.program_granule;
  j["erase_block_size"] = boot.erase_block_size;
  j["active_command_set"] = HexBytes(boot.active_command_set);
  j["active_command_set_decoded"] = CommandSetToJson(boot.active_command_set);
  // The fields read from the module's globals are set first and then overwritten with null, so the
  // keys are there either way and a reader can tell "not read" from a real zero. A new field that
  // comes from the globals belongs in this list too.
  if (!boot.globals_read)
    for (const char* field :
         {"rom_window", "identified", "part_name", "flash_id", "jedec_id", "flash_size",
          "program_granule", "erase_block_size", "active_command_set", "active_command_set_decoded"})
      j[field] = nullptr;
  j["cmos_7a"] = {{"before", boot.cmos_before}, {"after", boot.cmos_after}};
  Json pcd = Json::object();
  // JSON keys are strings, so the token becomes decimal text.
  for (const auto& [token, value] : boot.pcd) pcd[std::to_string(token)] = value;
  j["pcd"] = std::move(pcd);
  Json calls = Json::array();
  for (const sim::GetVariableCall& call : boot.get_variable) {
    std::string name;  // as the module asked for it: what is no printable ASCII shows as '?'
    for (const char16_t c : call.name)
      name.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    calls.push_back({{"data_size", call.data_size_in},
                     {"status", call.status},
                     {"data_size_out", call.data_size_out},
                     {"name", name}});
  }
  j["get_variable"] = std::move(calls);
  j["trigger_installed"] = boot.trigger_installed;
  j["chip"] = {{"name", boot.chip_name}, {"size", boot.chip_size}};
  j["module"] = boot.module;
  j["image_sha256"] = boot.image_sha256 ? Json(*boot.image_sha256) : Json(nullptr);
  j["emu_store_path"] = boot.emu_store_path ? Json(*boot.emu_store_path) : Json(nullptr);
  return j;
}

// Wording for people. Fewer codes have a name here than in StatusName: EFI_LOAD_ERROR, for one,
// falls to the default and reads as plain "error". The number is printed beside the name, so
// nothing is lost.
std::string DescribeStatus(EFI_STATUS status) {
  const char* name = nullptr;
  switch (status) {
    case EFI_SUCCESS:
      name = "success";
      break;
    case EFI_INVALID_PARAMETER:
      name = "invalid parameter";
      break;
    case EFI_UNSUPPORTED:
      name = "unsupported";
      break;
    case EFI_BUFFER_TOO_SMALL:
      name = "buffer too small";
      break;
    case EFI_DEVICE_ERROR:
      name = "device error";
      break;
    case EFI_WRITE_PROTECTED:
      name = "write protected";
      break;
    case EFI_OUT_OF_RESOURCES:
      name = "out of resources";
      break;
    case EFI_NOT_FOUND:
      name = "not found";
      break;
    default:
      // EFI_ERROR tests the top bit of the code; what reaches this point without it is a warning,
      // as success was handled above.
      name = EFI_ERROR(status) ? "error" : "warning";
      break;
  }
  return Hex(status, 8) + " (" + name + ")";
}

// The constants' own names, for scripts to compare, where DescribeStatus gives a phrase. A warning
// with the value 2 has no case here and gives "EFI_WARNING_0x00000002".
std::string StatusName(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_LOAD_ERROR: return "EFI_LOAD_ERROR";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BAD_BUFFER_SIZE: return "EFI_BAD_BUFFER_SIZE";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_NOT_READY: return "EFI_NOT_READY";
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_WRITE_PROTECTED: return "EFI_WRITE_PROTECTED";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    default: break;
  }
  // A code without a name of its own: the number, as scripts can still match it.
  return (EFI_ERROR(status) ? "EFI_ERROR_" : "EFI_WARNING_") + Hex(status, 8);
}

// The unit is chosen before rounding: 999999 ns is "999.999 us" and 1000000 ns is "1.000 ms", but
// 999999999 ns still counts as milliseconds and rounds to "1000.000 ms".
std::string DescribeDuration(uint64_t ns) {
  char text[48];
  if (ns < 1'000'000)
    std::snprintf(text, sizeof text, "%.3f us", static_cast<double>(ns) / 1e3);
  else if (ns < 1'000'000'000)
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
  else
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
  return text;
}

namespace {

// The boot's fields that come from the module's globals.
void PrintGlobals(std::ostream& out, const BootRecord& boot) {
  // Added in 64 bits because a window may end at 4 GiB: base 0xFFF00000 with size 0x100000 ends at
  // 0x100000000, and the last byte is shown as 0xFFFFFFFF.
  const uint64_t end = uint64_t{boot.rom_base} + boot.rom_size;
  out << "ROM window      base " << Hex(boot.rom_base, 8) << " size " << Hex(boot.rom_size, 8);
  // An empty window has no last byte, and end - 1 would lie below its base.
  if (boot.rom_size != 0) out << " (up to " << Hex(end - 1, 8) << ")";
  out << "\n";
  // The part's figures are printed only for an identified part; the command set below is printed
  // in both cases.
  if (boot.identified) {
    out << "identified      " << boot.part_name.value_or("(no name)") << "\n";
    out << "  flash size    " << boot.flash_size << " bytes\n";
    out << "  flash id      " << Hex(boot.flash_id, 6) << " (JEDEC ID "
        << HexBytes(JedecBytes(boot.flash_id)) << ")\n";
    out << "  granule       " << boot.program_granule << " bytes\n";
    out << "  erase block   " << boot.erase_block_size << " bytes\n";
  } else {
    out << "identified      no part recognised\n";
  }
  out << "command set     " << HexBytes(boot.active_command_set) << "\n";
  PrintCommandSet(out, boot.active_command_set);
}

}  // namespace

// The globals are read only when the run could reach them; the other lines come from what the
// board recorded, so they are printed either way.
void PrintBoot(std::ostream& out, const BootRecord& boot) {
  if (boot.image_sha256)
    out << "module          firmware image, sha256 " << *boot.image_sha256 << "\n";
  out << "board part      " << boot.chip_name << " (" << boot.chip_size << " bytes)\n";
  out << "entry status    " << DescribeStatus(boot.entry_status) << "\n";
  if (boot.globals_read)
    PrintGlobals(out, boot);
  else
    out << "module globals  not read: the image ran without its link map\n";
  out << "CMOS 0x7A       " << Hex(boot.cmos_before, 2) << " -> " << Hex(boot.cmos_after, 2)
      << "\n";
  out << "Setup trigger   " << (boot.trigger_installed ? "installed" : "not installed") << "\n";
  out << "GetVariable     ";
  if (boot.get_variable.empty()) out << "not called";
  for (size_t i = 0; i < boot.get_variable.size(); ++i) {
    const sim::GetVariableCall& call = boot.get_variable[i];
    out << (i ? "; " : "") << "size " << call.data_size_in << " -> " << DescribeStatus(call.status);
  }
  out << "\n";
  out << "PCD             ";
  if (boot.pcd.empty()) out << "nothing set";
  for (auto it = boot.pcd.begin(); it != boot.pcd.end(); ++it)
    out << (it == boot.pcd.begin() ? "" : ", ") << "token " << it->first << " = "
        << int{it->second};
  out << "\n";
  out << "SPI transactions (" << boot.spi.size() << "):\n";
  // Above 200 lines, repeats counted as one, the list gives way to the totals for each opcode.
  PrintTransactions(out, boot.spi, boot.opcode_counts, 200);
  out << "modelled time   " << boot.modeled_ns << " ns (" << DescribeDuration(boot.modeled_ns)
      << ")\n";
}

// Lines are collected before the first is printed, because the choice between the list and the
// opcode totals depends on how many there are.
void PrintTransactions(std::ostream& out, const std::vector<sim::SpiTransaction>& log,
                       const std::map<uint8_t, uint64_t>& counts, size_t max_lines) {
  std::vector<std::string> lines;
  // Lets one line more than the limit in: with 200, a 201st line proves the log too long, and the
  // rest of it is not walked.
  for (size_t i = 0; i < log.size() && lines.size() <= max_lines;) {
    // Each later entry is compared with the first of the run. Five equal status reads become one
    // line with "x5" and the end time of the fifth, and the index then moves on by five.
    size_t run = 1;
    while (i + run < log.size() && SamePoll(log[i], log[i + run])) ++run;
    std::ostringstream line;
    line << "  " << std::setw(12) << log[i].start_ns << " ns  " << DescribeTransaction(log[i]);
    if (run > 1) line << "  x" << run << " (to " << log[i + run - 1].end_ns << " ns)";
    lines.push_back(line.str());
    i += run;
  }
  // An empty log with counts means the transactions were counted but not kept, so the totals are
  // all there is to show. With both empty, nothing is printed.
  if (lines.size() > max_lines || (log.empty() && !counts.empty())) {
    PrintOpcodeCounts(out, counts);
    return;
  }
  for (const std::string& line : lines) out << line << "\n";
}

void PrintOpcodeCounts(std::ostream& out, const std::map<uint8_t, uint64_t>& counts) {
  for (const auto& [opcode, count] : counts)
    out << "  opcode " << Hex(opcode, 2) << "  x" << count << "\n";
}

// Rows start at `first_address` as it is, not rounded down to a multiple of 16: from 0x1008 the
// second row is 0x1018. Empty input prints nothing.
void PrintHexDump(std::ostream& out, uint64_t first_address, std::span<const uint8_t> bytes) {
  for (size_t line = 0; line < bytes.size(); line += 16) {
    char prefix[24];
    // Eight digits at least; an address above 4 GiB takes more, and even 16 digits with the two
    // blanks fit the buffer.
    std::snprintf(prefix, sizeof prefix, "%08llX  ",
                  static_cast<unsigned long long>(first_address + line));
    out << prefix;
    std::string text;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < bytes.size()) {
        char cell[4];
        std::snprintf(cell, sizeof cell, "%02X ", bytes[line + i]);
        out << cell;
        const uint8_t c = bytes[line + i];
        // Bytes that are not printable ASCII show as '.', so that they cannot upset the terminal
        // or the columns.
        text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
      } else {
        // As wide as one printed byte, so that the text column of a short last row lines up: 20
        // bytes leave 4 cells and 12 blanks in the second row.
        out << "   ";
      }
      // The gap between the two halves is printed in the padding as well, for the same alignment.
      if (i == 7) out << ' ';
    }
    out << " |" << text << "|\n";
  }
}

}  // namespace flashsim
