// Parsing and checking a layout file.
#include "tools/flashsim/Layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "tools/flashsim/BoardOptions.h"
#include "tools/flashsim/Report.h"

namespace flashsim {
namespace {

// A layout is a few dozen lines; a file far larger is not one.
constexpr size_t kMostLayoutBytes = 1 << 20;

// The text counts only as a whole: from_chars stops at the first character it cannot take, so the
// comparison with the end refuses "12G". "1F" and "0x1F" both give 31. An empty text, a lone "0x"
// and a value wider than 64 bits give nullopt.
std::optional<uint64_t> ParseHex(std::string_view text) {
  // from_chars takes no prefix in base 16: it would read the "0" of "0x1F" and stop at the "x".
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 16);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Reads the whole file (a pipe too: `--layout <(...)`), at most one byte
// past the limit.
std::string ReadLayoutFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw UsageError("--layout: cannot open " + Quoted(path) + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw UsageError("--layout: " + Quoted(path) + " is a directory");
  }
  // The buffer is one byte longer than the limit, so a file of exactly 1048576 bytes still passes,
  // while a longer one shows itself by filling the last byte, with no need to read the rest.
  std::string text(kMostLayoutBytes + 1, '\0');
  size_t got = 0;
  // One read may return less than was asked for, from a pipe above all; only a return of 0 is the
  // end.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno before the message is built.
      const int error = errno;
      ::close(fd);
      throw UsageError("--layout: cannot read " + Quoted(path) + ": " + std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMostLayoutBytes)
    throw UsageError("--layout: " + Quoted(path) + " holds more than " +
                     std::to_string(kMostLayoutBytes) + " bytes: no layout is that long");
  text.resize(got);
  return text;
}

// Blanks and control characters fail, and so do bytes from 0x80 up. The name is taken up to the
// end of the line, so a second word or a trailing blank is refused too.
bool IsNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F;
}

}  // namespace

std::string DescribeRegion(const LayoutRegion& region) {
  return Quoted(region.name) + " (" + HexNumber(region.start) + "-" + HexNumber(region.end) + ")";
}

// The first mistake throws, so a list that is returned holds in-range regions with unique names
// and no byte in common. LoadLayout relies on this when it looks regions up by name and sorts
// them.
std::vector<LayoutRegion> ParseLayout(std::string_view text, const std::string& path,
                                      uint32_t part_size) {
  std::vector<LayoutRegion> regions;
  size_t number = 0;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline uses up the text; npos + 1 would wrap to 0 and the loop would
    // never advance.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // Blank lines count too, so that the number in a message matches an editor's.
    ++number;
    // Dropped before the length check and the parsing, or the '\r' of a CRLF file would count as
    // part of NAME and be refused.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string where = "--layout: " + Quoted(path) + " line " + std::to_string(number);
    if (line.size() > kMostLayoutLineBytes)
      throw UsageError(where + " is longer than " + std::to_string(kMostLayoutLineBytes) +
                       " characters");
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    // In "0:FFF boot" the colon is at 1, the blank at 5 and the name at 6, so START is "0" and END
    // is "FFF". Without a blank, the search for the name starts at npos and finds nothing, which
    // leaves the name empty.
    const size_t colon = line.find(':');
    const size_t space = line.find_first_of(" \t");
    const size_t name_at = line.find_first_not_of(" \t", space);
    const auto first = ParseHex(line.substr(0, std::min(colon, space)));
    // A colon after the first blank belongs to the name and separates nothing: "0 a:b" has no END
    // and is refused.
    const auto last =
        colon < space ? ParseHex(line.substr(colon + 1, space - colon - 1)) : std::nullopt;
    const std::string_view name =
        name_at == std::string_view::npos ? std::string_view() : line.substr(name_at);
    if (!first || !last || name.empty() || !std::all_of(name.begin(), name.end(), IsNameChar))
      throw UsageError(where + " is not START:END NAME (hex offsets, NAME one word)");
    // Kept in 64 bits until both checks are done: cut to 32 bits, 0x100000010 would pass as 0x10.
    const uint64_t start = *first;
    const uint64_t end = *last;
    if (start > end)
      throw UsageError(where + ": START " + HexNumber(start) + " is after END " + HexNumber(end));
    // END is itself part of the region, so the part's size is already one too far: for 0x100000
    // bytes the highest END is 0xFFFFF. From here on both values fit 32 bits.
    if (end >= part_size)
      throw UsageError(where + ": END " + HexNumber(end) + " lies past the part (" +
                       HexNumber(part_size) + " bytes)");
    LayoutRegion region{static_cast<uint32_t>(start), static_cast<uint32_t>(end),
                        std::string(name)};
    for (const LayoutRegion& other : regions) {
      if (other.name == region.name)
        throw UsageError(where + ": region " + Quoted(region.name) + " is named twice");
      // Both ends are inclusive: 0-FF and 100-1FF only touch and pass, while 0-100 and 100-1FF
      // share byte 0x100.
      if (region.start <= other.end && other.start <= region.end)
        throw UsageError(where + ": region " + DescribeRegion(region) + " overlaps " +
                         DescribeRegion(other));
    }
    regions.push_back(std::move(region));
  }
  return regions;
}

std::vector<LayoutRegion> LoadLayout(const std::optional<std::string>& path,
                                     const std::vector<std::string>& includes, uint32_t part_size) {
  // With neither option given this refusal would come as well, so a call makes sense only when at
  // least one of them was.
  if (!path) throw UsageError("--include needs --layout, the file that names the regions");
  if (includes.empty())
    throw UsageError("--layout needs --include: name the regions to use (repeatable)");
  if (*path == "-") throw UsageError("--layout: '-' is not taken; name a file");
  // The whole layout is checked here, so a mistake in a region that no --include names is refused
  // too.
  const std::vector<LayoutRegion> layout = ParseLayout(ReadLayoutFile(*path), *path, part_size);
  std::vector<LayoutRegion> chosen;
  for (const std::string& name : includes) {
    const auto found = std::find_if(layout.begin(), layout.end(),
                                    [&](const LayoutRegion& r) { return r.name == name; });
    if (found == layout.end()) {
      std::string names;
      for (const LayoutRegion& r : layout) names += (names.empty() ? "" : ", ") + r.name;
      throw UsageError("--include: no region " + Quoted(name) + " in --layout " + Quoted(*path) +
                       (names.empty() ? " (it names none)" : " (it names " + names + ")"));
    }
    // A name given twice is taken once, so its range does not appear twice in the result.
    if (std::find(chosen.begin(), chosen.end(), *found) == chosen.end()) chosen.push_back(*found);
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const LayoutRegion& a, const LayoutRegion& b) { return a.start < b.start; });
  return chosen;
}

}  // namespace flashsim
