// The board counts runs of identical busy polls of the ready wait instead of
// making them (Board::set_ready_wait_fast_path): the same operations, under
// every fault that touches the wait, must leave the same results, part
// contents, modelled time and counts with the counting on as with it off; an
// observer that takes runs must see every transaction once, each at its time
// (of a run, its last).
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "AccessFixture.h"
#include "sim/Faults.h"

namespace access_test {
namespace {

// kNewRateBetween: two erases, the processor's P-state rewritten between them
// (what the board learnt of the first wait's polls no longer holds).
enum class Job { kErase64k, kProgram4k, kWholeSmallPart, kNewRateBetween };

struct Case {
  const char* faults;  // "" for the healthy board; several apart by spaces
  Job job;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << (c.faults[0] == '\0' ? "healthy" : c.faults) << " / " << static_cast<int>(c.job);
}

struct Outcome {
  std::vector<std::string> results;
  uint64_t clock_ns = 0;
  std::map<uint8_t, uint64_t> opcodes;
  uint64_t transactions = 0;
  uint64_t tsc_reads = 0;
  uint64_t pauses = 0;
  uint64_t msr_reads = 0;
  std::vector<uint8_t> contents;
  std::map<uint8_t, uint64_t> observed;  // per opcode, by the observer
  // Per opcode, the starts of every transaction (made one by one), or of the
  // last of each observed run or transaction with its number (counted).
  std::map<uint8_t, std::vector<uint64_t>> starts;
  std::map<uint8_t, std::vector<std::pair<uint64_t, uint64_t>>> run_ends;
};

std::vector<uint8_t> Data(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> data(length);
  for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>((i * 7 + seed) % 0xFF);
  return data;
}

// With the log keeping counts only, so that nothing but the switch keeps the
// board from counting; the counted run's observer takes `observed` opcodes.
Outcome RunJob(const Case& c, bool counted,
               const sim::SpiController::OpcodeSet& observed = sim::SpiController::AllOpcodes()) {
  BoardSetup setup;
  if (c.job == Job::kWholeSmallPart) setup.chip = Catalogued("AT25DF041A");
  std::vector<std::string> faults;
  std::istringstream words(c.faults);
  for (std::string word; words >> word;) faults.push_back(word);
  for (const std::string& fault : faults) setup.faults.push_back(fault.c_str());
  auto board = Boot(setup);
  FillPattern(*board, 0x10000, 0x10000, 5);
  board->set_wire_log_detail(false);
  board->set_ready_wait_fast_path(counted);
  Outcome o;
  if (counted) {
    board->set_wire_observer(
        [&](const sim::SpiTransaction& t) {
          const uint64_t n = ++o.observed[t.opcode];
          o.run_ends[t.opcode].emplace_back(n, t.start_ns);
        },
        [&](const sim::SpiTransaction& t, uint64_t count) {
          const uint64_t n = o.observed[t.opcode] += count;
          o.run_ends[t.opcode].emplace_back(n, t.start_ns);
        },
        observed);
  } else {
    // Without counting an observer changes nothing: every poll is made anyway.
    board->set_wire_observer(
        [&](const sim::SpiTransaction& t) { o.starts[t.opcode].push_back(t.start_ns); });
  }
  const uint64_t start = board->clock().now_ns();
  engine::ModuleEngine& m = board->module();
  try {
    switch (c.job) {
      case Job::kErase64k:
        o.results.push_back(std::to_string(m.EraseRange(0x10000, 0x10000, 0)));
        break;
      case Job::kProgram4k: {
        std::vector<uint8_t> data = Data(4 * kKiB, 9);
        uint32_t length = 4 * kKiB;
        o.results.push_back(std::to_string(m.EraseRange(0x20000, 0x1000, 0)));
        o.results.push_back(std::to_string(m.ProgramFlash(0x20000, data.data(), &length, 0)));
        o.results.push_back(std::to_string(length));
        break;
      }
      case Job::kNewRateBetween:
        o.results.push_back(std::to_string(m.EraseRange(0x10000, 0x1000, 0)));
        board->set_msr(0xC0010064u, (1ull << 63) | (8ull << 8) | 80ull);  // 2 GHz
        o.results.push_back(std::to_string(m.EraseRange(0x11000, 0x1000, 0)));
        break;
      case Job::kWholeSmallPart: {
        const uint32_t size = board->flash().size();
        std::vector<uint8_t> data = Data(size, 3);
        uint32_t length = size;
        o.results.push_back(std::to_string(m.EraseRange(0, size, 0)));
        o.results.push_back(std::to_string(m.ProgramFlash(0, data.data(), &length, 0)));
        o.results.push_back(std::to_string(length));
        break;
      }
    }
  } catch (const sim::PowerLoss&) {
    o.results.push_back("power lost");
  }
  board->set_wire_observer({});
  o.clock_ns = board->clock().now_ns() - start;
  o.opcodes = board->opcode_counts();
  o.transactions = board->transaction_count();
  o.tsc_reads = board->tsc_reads();
  o.pauses = board->pauses();
  o.msr_reads = board->msr_read_count();
  o.contents = board->flash().contents();
  return o;
}

void ExpectSame(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.results, b.results);
  EXPECT_EQ(a.clock_ns, b.clock_ns);
  EXPECT_EQ(a.opcodes, b.opcodes);
  EXPECT_EQ(a.transactions, b.transactions);
  EXPECT_EQ(a.tsc_reads, b.tsc_reads);
  EXPECT_EQ(a.pauses, b.pauses);
  EXPECT_EQ(a.msr_reads, b.msr_reads);
  EXPECT_TRUE(a.contents == b.contents) << "the part's contents differ";
}

class ReadyWaitCountingTest : public testing::TestWithParam<Case> {};

// The observer is handed every transaction of the opcodes it takes once,
// counted or made, and none of the others: all of them; the status reads and
// the commands around them (the diagnosis's); all but the status reads.
TEST_P(ReadyWaitCountingTest, CountedRuns_SameAsEveryPollMade) {
  const Outcome every = RunJob(GetParam(), false);
  const sim::SpiController::OpcodeSet all = sim::SpiController::AllOpcodes();
  const sim::SpiController::OpcodeSet around_status =
      sim::SpiController::OpcodeSet().set(0x01).set(0x05).set(0x06);
  const sim::SpiController::OpcodeSet no_status = sim::SpiController::AllOpcodes().reset(0x05);
  for (const sim::SpiController::OpcodeSet& observed : {all, around_status, no_status}) {
    SCOPED_TRACE(observed.count());
    const Outcome counted = RunJob(GetParam(), true, observed);
    ExpectSame(every, counted);
    std::map<uint8_t, uint64_t> expected;
    for (const auto& [opcode, count] : counted.opcodes)
      if (observed[opcode]) expected[opcode] = count;
    EXPECT_EQ(counted.observed, expected) << "the observer missed or doubled transactions";
    // The n-th transaction of an opcode, observed alone or as the last of a run,
    // starts when the n-th one made one by one did.
    size_t moved = 0;
    for (const auto& [opcode, ends] : counted.run_ends)
      for (const auto& [n, start_ns] : ends)
        if (n > every.starts.at(opcode).size() || every.starts.at(opcode)[n - 1] != start_ns)
          ++moved;
    EXPECT_EQ(moved, 0u) << "transactions were observed at other times";
  }
}

// The faults that change the wait: how long the part is busy, whether it ever
// is ready, what its status reads answer, what counts commands, a controller
// that fails them, and counter rates with and without a direct form.
constexpr const char* kFaults[] = {
    "",
    "busy-at-start=50000",
    "never-ready",
    "slow-erase=3",
    "slow-program=5",
    "status-flicker",
    "status-flicker busy-at-start=50000",
    "status=random",
    "status=random busy-at-start=50000",
    "status=0xFF",
    "power-loss=40",
    "power-loss=40 torn",
    "reset-after=3",
    "controller-error=once",
    "tsc-hz=1000000000",
    "tsc-hz=250000000 busy-at-start=50000",
    "tsc-hz=333333333 busy-at-start=50000",
    "tsc-hz=2500000001",
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const char* fault : kFaults)
    for (Job job : {Job::kErase64k, Job::kProgram4k}) cases.push_back({fault, job});
  cases.push_back({"", Job::kWholeSmallPart});
  cases.push_back({"slow-program=3", Job::kWholeSmallPart});
  cases.push_back({"", Job::kNewRateBetween});
  cases.push_back({"tsc-hz=1000000000", Job::kNewRateBetween});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, ReadyWaitCountingTest, testing::ValuesIn(Cases()));

}  // namespace
}  // namespace access_test
