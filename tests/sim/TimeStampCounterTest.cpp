// The time-stamp counter's fast read against its definition: for every rate,
// the count is base + floor(elapsed_ns x hz / 10^9) modulo 2^64, whatever
// shortcut the read takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sim/TimeStampCounter.h"

namespace {

// floor(elapsed_ns x hz / 10^9) modulo 2^64, on 64-bit integers only: with
// elapsed = a x 10^9 + b and hz = c x 10^9 + e (b, e < 10^9), the quotient is
// a x c x 10^9 + a x e + b x c + floor(b x e / 10^9), and b x e < 2^60.
uint64_t ExactTicks(uint64_t elapsed_ns, uint64_t hz) {
  constexpr uint64_t kGiga = 1'000'000'000u;
  const uint64_t a = elapsed_ns / kGiga;
  const uint64_t b = elapsed_ns % kGiga;
  const uint64_t c = hz / kGiga;
  const uint64_t e = hz % kGiga;
  return a * c * kGiga + a * e + b * c + b * e / kGiga;
}

// Clock values where a shortcut would first go wrong: every small time, the
// stall loop's steps, both sides of 2^61 / k (where the error of a rate with
// denominator k reaches a whole tick) and of 2^64 / m (where a product with a
// multiplier m stops fitting 64 bits), powers of two, the top of the range,
// and random times of every magnitude.
std::vector<uint64_t> ElapsedTimes() {
  std::vector<uint64_t> times;
  for (uint64_t t = 0; t <= 20'000; ++t) times.push_back(t);
  for (uint64_t t = 0; t < 200'000; ++t) times.push_back(1'000'000 + t * 52);
  for (uint64_t k = 1; k <= 4096; ++k) {
    const uint64_t edge = (uint64_t{1} << 61) / k;
    for (uint64_t delta = 0; delta <= 4; ++delta) {
      times.push_back(edge - 2 + delta);
      times.push_back(edge * 2 - 2 + delta);
    }
  }
  for (uint64_t m = 1; m <= 4096; ++m) {
    const uint64_t edge = UINT64_MAX / m;
    times.insert(times.end(), {edge - 1, edge, edge + 1, edge + 2});
  }
  for (unsigned bit = 0; bit < 64; ++bit) {
    const uint64_t power = uint64_t{1} << bit;
    times.insert(times.end(), {power - 1, power, power + 1});
  }
  times.push_back(UINT64_MAX);
  std::mt19937_64 random(7);
  for (int i = 0; i < 200'000; ++i) times.push_back(random() >> (random() % 64));
  return times;
}

// The board's P-state rates (whole megahertz, from 3 MHz to 6.375 GHz), its
// 1 GHz fallback, the module's 256 Hz figure, and rates with large or prime
// denominators, around the 8 GHz end of the fixed-point range and beyond it.
constexpr uint64_t kRates[] = {
    2'500'000'000,
    2'400'000'000,
    333'000'000,
    6'375'000'000,
    1'000'000'000,
    3'000'000'000,
    3'000'000,
    25'000'000,
    3'600'000'000,
    4'166'000'000,
    256,
    0,
    1,
    7,
    999'999'999,
    1'000'000'001,
    3'333'333'333,
    2'718'281'828,
    7'999'999'999,
    8'000'000'000,
    8'000'000'001,
    12'345'678'901,
    1ull << 40,
    UINT64_MAX,
};

// Counts wrong reads of `counter` over every elapsed time from `base_ns` that
// the clock can still reach, against base_ticks + the exact floor.
size_t WrongReads(const sim::TimeStampCounter& counter, uint64_t base_ns, uint64_t base_ticks,
                  uint64_t hz, const std::vector<uint64_t>& times) {
  size_t wrong = 0;
  for (uint64_t t : times) {
    if (t > UINT64_MAX - base_ns) continue;
    const uint64_t expected = base_ticks + ExactTicks(t, hz);
    const uint64_t got = counter.At(base_ns + t);
    if (got != expected && wrong++ < 3)
      ADD_FAILURE() << "hz " << hz << " from " << base_ns << " ns, at +" << t << " ns: " << got
                    << ", not " << expected;
  }
  return wrong;
}

TEST(TimeStampCounterTest, At_EveryRateAndClockValue_IsTheExactFloor) {
  const std::vector<uint64_t> times = ElapsedTimes();
  for (uint64_t hz : kRates) {
    sim::TimeStampCounter counter;
    counter.SetRate(hz, 0);
    EXPECT_EQ(WrongReads(counter, 0, 0, hz, times), 0u) << "hz " << hz;
  }
}

TEST(TimeStampCounterTest, SetRate_ContinuesFromTheCountReached) {
  // Each piece starts at the count the previous one reached, and counts on
  // exactly from there. Pieces start at times where the new rate's count has a
  // fraction (1001 ns at 2.5 GHz) and where it has none (1002 ns), late in the
  // clock's range, and at the same time as the previous change.
  struct Piece {
    uint64_t from_ns;
    uint64_t hz;
  };
  const Piece pieces[] = {{0, 2'500'000'000},
                          {1'001, 2'500'000'000},
                          {1'002, 2'500'000'000},
                          {1'002, 2'400'000'000},
                          {77'777, 6'375'000'000},
                          {80'000, 6'375'000'000},
                          {80'000, 333'000'000},
                          {1ull << 40, 1'000'000'000},
                          {(1ull << 40) + 3, 2'718'281'828},
                          {1ull << 50, 2'500'000'000},
                          {(1ull << 62) + 1, 3'000'000'000},
                          {(1ull << 62) + 7, 6'375'000'000}};
  std::vector<uint64_t> times = ElapsedTimes();
  times.resize(60'000);  // the small and the stall-step times
  for (unsigned bit = 0; bit < 64; ++bit) times.push_back(uint64_t{1} << bit);
  sim::TimeStampCounter counter;
  uint64_t base_ticks = 0;
  uint64_t base_ns = 0;
  uint64_t hz = 0;
  for (const Piece& piece : pieces) {
    base_ticks += ExactTicks(piece.from_ns - base_ns, hz);
    base_ns = piece.from_ns;
    hz = piece.hz;
    counter.SetRate(hz, base_ns);
    EXPECT_EQ(WrongReads(counter, base_ns, base_ticks, hz, times), 0u)
        << "hz " << hz << " from " << base_ns;
  }
}

#if defined(__SIZEOF_INT128__)
// Where the compiler has a 128-bit type, the product spelt out on 32-bit
// halves (the one an i686 host uses) against it, on edges and random values.
TEST(Wide128Test, ProductByHalves_EdgesAndRandomValues_MatchTheNativeProduct) {
  std::vector<uint64_t> values = {0, 1, 2, 0xFFFFFFFFu, 0x100000000u, 0x1FFFFFFFFu, UINT64_MAX,
                                  UINT64_MAX - 1, uint64_t{1} << 63};
  std::mt19937_64 random(11);
  for (int i = 0; i < 2'000; ++i) values.push_back(random() >> (random() % 64));
  for (uint64_t a : values) {
    for (uint64_t b : values) {
      const unsigned __int128 native = static_cast<unsigned __int128>(a) * b;
      const sim::Wide128 halves = sim::Wide128::ProductByHalves(a, b);
      ASSERT_EQ(halves.high, static_cast<uint64_t>(native >> 64)) << a << " x " << b;
      ASSERT_EQ(halves.low, static_cast<uint64_t>(native)) << a << " x " << b;
    }
  }
}
#endif

}  // namespace
