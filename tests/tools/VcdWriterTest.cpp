// The bus trace as a logic analyser would read it back: the file is parsed
// into level changes per line, and the bytes are sampled on the clock's rising
// edges while cs_n is low.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/flashsim/VcdWriter.h"

namespace {

using flashsim::VcdWriter;

// At this clock a bit lasts 1000 ns and a byte 8000 ns, so the end times handed to the writer
// follow from the byte count: a lone opcode that starts at 1'000 ends at 9'000.
constexpr uint64_t kOneMHz = 1'000'000;  // half period 500 ns: edges easy to write down

struct Change {
  uint64_t time;
  int level;
};

// A parsed trace: the changes of each named line, and the comment texts.
struct Trace {
  // Keyed by the name from the $var declaration, in file order. The first entry of a line is its
  // initial level, which Edges relies on.
  std::map<std::string, std::vector<Change>> lines;
  std::vector<std::string> comments;

  // The last change at or before `time` wins, so a change exactly at `time` already counts. This
  // needs the times in ascending order, which Parse checks. The result is -1 before the first
  // change, and at() throws for a line that has no changes.
  [[nodiscard]] int LevelAt(const std::string& line, uint64_t time) const {
    int level = -1;
    for (const Change& c : lines.at(line))
      if (c.time <= time) level = c.level;
    return level;
  }
  // Starts at index 1 because entry 0 sets the initial level and is no edge. Levels are not
  // compared with the one before, so a value written twice would show up as an extra edge in the
  // tests that compare whole edge lists.
  [[nodiscard]] std::vector<uint64_t> Edges(const std::string& line, int to_level) const {
    std::vector<uint64_t> times;
    const std::vector<Change>& changes = lines.at(line);
    for (size_t i = 1; i < changes.size(); ++i)
      if (changes[i].level == to_level) times.push_back(changes[i].time);
    return times;
  }
  // Bytes sampled on `data` at each rising sck edge inside the select that
  // begins at `select_time`.
  [[nodiscard]] std::vector<uint8_t> Sample(const std::string& data, uint64_t select_time) const {
    // Without a later rise of cs_n the select runs to the end of the trace.
    uint64_t deselect = UINT64_MAX;
    for (uint64_t t : Edges("cs_n", 1))
      if (t > select_time) {
        deselect = t;
        break;
      }
    std::vector<uint8_t> bytes;
    int bits = 0;
    uint8_t byte = 0;
    for (uint64_t t : Edges("sck", 1)) {
      if (t <= select_time || t >= deselect) continue;
      // The most significant bit comes first. `byte` is not cleared between bytes: after eight
      // more shifts the cast has dropped the old bits. A tail of fewer than eight bits is never
      // pushed.
      byte = static_cast<uint8_t>((byte << 1) | LevelAt(data, t));
      if (++bits % 8 == 0) bytes.push_back(byte);
    }
    return bytes;
  }
};

// Splits the text at white space and ignores tokens it does not know. Lines are looked up by the
// first character of their identifier, so the parser needs one-character identifiers.
Trace Parse(const std::string& text) {
  Trace trace;
  std::istringstream in(text);
  std::map<char, std::string> names;
  std::string token;
  uint64_t time = 0;
  while (in >> token) {
    if (token == "$var") {
      std::string type, width, id, name, end;
      in >> type >> width >> id >> name >> end;
      names[id[0]] = name;
    } else if (token == "$comment") {
      // The comment is consumed up to its $end, as its words could pass for value changes: the
      // "12" of "12 identical polls" has the shape of a 1 on a line called "2".
      std::string text_of_comment, word;
      while (in >> word && word != "$end") text_of_comment += word + " ";
      trace.comments.push_back(text_of_comment);
    } else if (token[0] == '#') {
      const uint64_t next = std::stoull(token.substr(1));
      EXPECT_GE(next, time) << "time goes back at " << token;
      time = next;
    } else if ((token[0] == '0' || token[0] == '1') && token.size() == 2) {
      EXPECT_TRUE(names.count(token[1])) << token;
      trace.lines[names[token[1]]].push_back({time, token[0] - '0'});
    }
  }
  return trace;
}

// An address is taken as three bytes long; a test of four-byte addressing changes address_bytes
// afterwards. The caller must choose `end` to fit the clock and the byte count.
sim::SpiTransaction Transaction(uint8_t opcode, std::optional<uint32_t> address,
                                std::vector<uint8_t> tx, std::vector<uint8_t> rx, uint64_t start,
                                uint64_t end) {
  sim::SpiTransaction t;
  t.opcode = opcode;
  t.address_bytes = address ? 3 : 0;
  t.address = address;
  t.tx = std::move(tx);
  t.rx = std::move(rx);
  t.start_ns = start;
  t.end_ns = end;
  return t;
}

// Opcode and reply are two bytes, 16 clocks, hence 16'000 ns at kOneMHz.
sim::SpiTransaction StatusRead(uint8_t reply, uint64_t start) {
  return Transaction(0x05, std::nullopt, {}, {reply}, start, start + 16'000);
}

TEST(VcdWriterTest, Transaction_ModeZero_EdgesAtClockTimesAndBytesOnTheRisingEdge) {
  std::ostringstream out;
  VcdWriter vcd(out, kOneMHz, "a test");
  // 0x03 with address 0x123456, then two bytes read: 6 bytes, 48 clocks.
  vcd.Add(Transaction(0x03, 0x123456, {}, {0xA5, 0x3C}, 10'000, 58'000));
  vcd.Finish(60'000);
  const Trace trace = Parse(out.str());

  EXPECT_EQ(trace.LevelAt("cs_n", 9'999), 1);
  EXPECT_EQ(trace.Edges("cs_n", 0), std::vector<uint64_t>{10'000});
  EXPECT_EQ(trace.Edges("cs_n", 1), std::vector<uint64_t>{58'000});
  std::vector<uint64_t> rising, falling;
  for (uint64_t i = 0; i < 48; ++i) {
    // Bit i takes 1000 ns from the select: the clock rises in its middle and falls at its end. The
    // last fall, for i = 47, is at 58'000, the same time as the deselect.
    rising.push_back(10'000 + 1000 * i + 500);
    falling.push_back(10'000 + 1000 * i + 1000);
  }
  EXPECT_EQ(trace.Edges("sck", 1), rising);
  EXPECT_EQ(trace.Edges("sck", 0), falling);
  EXPECT_EQ(trace.LevelAt("sck", 0), 0);  // idles low

  // Mode 0: the data lines move only while the clock is low.
  for (const char* line : {"mosi", "miso"})
    for (const Change& c : trace.lines.at(line)) EXPECT_EQ(trace.LevelAt("sck", c.time), 0) << line;
  // mosi is drawn as 0 while the part replies, and miso as 1 while opcode and address go out, so
  // both lines give six full bytes.
  EXPECT_EQ(trace.Sample("mosi", 10'000),
            (std::vector<uint8_t>{0x03, 0x12, 0x34, 0x56, 0x00, 0x00}));
  EXPECT_EQ(trace.Sample("miso", 10'000),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xA5, 0x3C}));
  EXPECT_EQ(trace.LevelAt("miso", 58'000), 1);  // released after the select
}

TEST(VcdWriterTest, Transaction_FourAddressBytesAndData_SentMostSignificantFirst) {
  std::ostringstream out;
  VcdWriter vcd(out, kOneMHz, "a test");
  // One opcode, four address and one data byte make 48 clocks, so the select lasts from 1'000 to
  // 49'000.
  sim::SpiTransaction t = Transaction(0x12, 0x01234567, {0xC3}, {}, 1'000, 49'000);
  t.address_bytes = 4;
  vcd.Add(t);
  vcd.Finish(50'000);
  const Trace trace = Parse(out.str());

  EXPECT_EQ(trace.Sample("mosi", 1'000),
            (std::vector<uint8_t>{0x12, 0x01, 0x23, 0x45, 0x67, 0xC3}));
  EXPECT_EQ(trace.Edges("sck", 1).size(), 48u);
}

// At 33 MHz a half period is 15.15 ns. Edge k must lie at floor(k * 1e9 / 66e6) after the start;
// adding up rounded half periods would drift, giving 63 * 15 = 945 for the last rising edge
// instead of 954.
TEST(VcdWriterTest, Transaction_ClockNotDividingOneSecond_EdgesOnWholeNanosecondsInOrder) {
  std::ostringstream out;
  VcdWriter vcd(out, 33'000'000, "a test");
  vcd.Add(Transaction(0x9F, std::nullopt, {}, {0xEF, 0x40, 0x18}, 1300, 2270));
  vcd.Finish(3000);
  const Trace trace = Parse(out.str());

  const std::vector<uint64_t> rising = trace.Edges("sck", 1);
  ASSERT_EQ(rising.size(), 32u);
  EXPECT_EQ(rising.front(), 1300u + 15);                 // floor(1e9 / 66e6)
  EXPECT_EQ(rising.back(), 1300u + 954);                 // floor(63e9 / 66e6)
  EXPECT_EQ(trace.Edges("sck", 0).back(), 1300u + 969);  // floor(64e9 / 66e6), before cs_n rises
  EXPECT_EQ(trace.Edges("cs_n", 1), std::vector<uint64_t>{2270});
  EXPECT_EQ(trace.Sample("miso", 1300), (std::vector<uint8_t>{0xFF, 0xEF, 0x40, 0x18}));
}

TEST(VcdWriterTest, Polls_LongIdenticalRun_KeepsHeadAndTailAndCutsTheTimeBetween) {
  std::ostringstream out;
  VcdWriter vcd(out, kOneMHz, "a test");
  vcd.Add(Transaction(0x06, std::nullopt, {}, {}, 1'000, 9'000));
  // Polls start 20'000 ns apart. Of these 20 the first four and the last four are drawn, and the
  // 12 between them go.
  for (uint64_t i = 0; i < 20; ++i) vcd.Add(StatusRead(0x01, 100'000 + 20'000 * i));
  vcd.Add(StatusRead(0x00, 500'000));  // ready: a different reply ends the run
  // A run no longer than head and tail together is kept whole.
  for (uint64_t i = 0; i < 8; ++i) vcd.Add(StatusRead(0x02, 600'000 + 20'000 * i));
  vcd.Add(Transaction(0x04, std::nullopt, {}, {}, 800'000, 808'000));
  vcd.Finish(900'000);
  const Trace trace = Parse(out.str());

  const uint64_t cut = 12 * 20'000;  // polls 4 to 15 of the first run
  EXPECT_EQ(vcd.polls_left_out(), 12u);
  EXPECT_EQ(vcd.time_cut_ns(), cut);
  std::vector<uint64_t> selects{1'000};
  // Poll 16 was logged at 420'000 and is drawn at 180'000, one poll period after poll 3 at
  // 160'000. Whatever follows the run moves forward by the same cut.
  for (uint64_t i : {0, 1, 2, 3, 16, 17, 18, 19})
    selects.push_back(100'000 + 20'000 * i - (i > 3 ? cut : 0));
  selects.push_back(500'000 - cut);
  for (uint64_t i = 0; i < 8; ++i) selects.push_back(600'000 + 20'000 * i - cut);
  selects.push_back(800'000 - cut);
  EXPECT_EQ(trace.Edges("cs_n", 0), selects);
  EXPECT_EQ(trace.Sample("miso", 500'000 - cut), (std::vector<uint8_t>{0xFF, 0x00}));
  // Comments stand in file order, the totals last. FlashsimVcdTest also reads its count from the
  // words "identical polls left out", so a change of that text affects both tests.
  ASSERT_EQ(trace.comments.size(), 2u);
  EXPECT_NE(trace.comments[0].find("identical polls"), std::string::npos) << trace.comments[0];
  EXPECT_NE(trace.comments[1].find("12 identical polls left out in 1 runs, and 240000 ns"),
            std::string::npos)
      << trace.comments[1];
}

TEST(VcdWriterTest, Transaction_StartsBeforeThePreviousEnds_DrawnAfterItWithADeselect) {
  std::ostringstream out;
  VcdWriter vcd(out, kOneMHz, "a test");
  vcd.Add(Transaction(0x06, std::nullopt, {}, {}, 1'000, 9'000));
  vcd.Add(Transaction(0x04, std::nullopt, {}, {}, 5'000, 13'000));
  // An end time before the last transaction must not make the trace run backwards; Parse checks
  // that.
  vcd.Finish(0);
  const Trace trace = Parse(out.str());

  // The second command was logged at 5'000, inside the first. It is drawn 1 ns after the first
  // ends at 9'000, so that cs_n goes high in between, and it keeps its length of 8'000 ns.
  EXPECT_EQ(trace.Edges("cs_n", 0), (std::vector<uint64_t>{1'000, 9'001}));
  EXPECT_EQ(trace.Edges("cs_n", 1), (std::vector<uint64_t>{9'000, 17'001}));
  EXPECT_EQ(trace.Sample("mosi", 9'001), std::vector<uint8_t>{0x04});
}

}  // namespace
