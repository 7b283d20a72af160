// The processor's time-stamp counter as a function of the virtual clock.
//
// The count is piecewise linear in the clock: a rate change starts a new piece
// at the count reached so far, so the counter never runs backwards. Within a
// piece the count is base + floor(elapsed_ns x hz / 10^9), exactly, taken
// modulo 2^64 like the register.
//
// Counter reads are the inner loop of every stall the module makes, hundreds of
// millions of them in a whole-part write, so the rate is brought, when it is
// set, into the cheapest form that still gives that exact count:
//   - direct: a rate of n / 2^k ticks per nanosecond (1, 2, 2.5 GHz...) whose
//     piece starts where now x n / 2^k has no fraction; the count is then
//     (now x n x 2^(9-k)) >> 9 plus a constant, while the product fits 64 bits
//     (k is at most 9, the power of 2 in 10^9, so the shift is a constant);
//   - fixed point: elapsed x ceil(hz / 10^9 x 2^61), shifted down; exact while
//     the rounding error of the rate cannot reach a whole tick (26 days of
//     elapsed time for whole-megahertz rates, for ever for n / 2^k ones);
//   - 128-bit division for everything else (rates of 8 GHz and more, or
//     elapsed times past the fixed-point limit).
#pragma once

#include <cstdint>
#include <limits>
#include <numeric>

namespace sim {

class TimeStampCounter {
 public:
  [[nodiscard]] uint64_t hz() const { return hz_; }

  // The count at clock time `now_ns` (not before the last rate change).
  [[nodiscard]] uint64_t At(uint64_t now_ns) const {
    if (now_ns < direct_limit_) [[likely]]
      return ((now_ns * direct_multiplier_) >> kDirectShift) + direct_offset_;
    const uint64_t elapsed = now_ns - base_ns_;
    if (elapsed < fixed_limit_)
      return base_ticks_ +
             static_cast<uint64_t>((static_cast<Wide>(elapsed) * fixed_rate_) >> kFractionBits);
    return base_ticks_ + static_cast<uint64_t>(static_cast<Wide>(elapsed) * hz_ / kNsPerSecond);
  }

  // Runs the counter at `hz` from clock time `now_ns` on, continuing from the
  // count it has reached then.
  void SetRate(uint64_t hz, uint64_t now_ns) {
    base_ticks_ = At(now_ns);
    base_ns_ = now_ns;
    hz_ = hz;
    // hz / 10^9 = n / d in lowest terms.
    const uint64_t divisor = std::gcd(hz, kNsPerSecond);
    const uint64_t n = hz / divisor;
    const uint64_t d = kNsPerSecond / divisor;
    SetFixedPoint(n, d);
    SetDirect(n, d);
  }

 private:
  using Wide = unsigned __int128;
  static constexpr uint64_t kNsPerSecond = 1'000'000'000u;
  static constexpr unsigned kFractionBits = 61;  // rates below 8 GHz fit 64 bits
  static constexpr unsigned kDirectShift = 9;    // 2^9 is the largest power of 2 dividing 10^9
  static constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

  // R = ceil(n x 2^61 / d) = (n x 2^61 + r) / d with 0 <= r < d. For
  // e x n = q x d + m (0 <= m < d), e x R / 2^61 = q + (m x 2^61 + e x r) / (d x 2^61),
  // whose floor is q whenever e x r < 2^61.
  void SetFixedPoint(uint64_t n, uint64_t d) {
    const Wide scaled = Wide{n} << kFractionBits;
    const Wide rate = (scaled + d - 1) / d;
    if (rate > kMax) {
      fixed_rate_ = 0;
      fixed_limit_ = 0;
      return;
    }
    fixed_rate_ = static_cast<uint64_t>(rate);
    const Wide r = rate * d - scaled;
    const Wide one = Wide{1} << kFractionBits;
    fixed_limit_ = r == 0 ? kMax : static_cast<uint64_t>((one + r - 1) / r);
  }

  // With d = 2^k (k <= 9), m = n x 2^(9-k) and base_ns x m = j x 2^9, the
  // piece's count is base_ticks + floor((now - base_ns) x m / 2^9)
  // = ((now x m) >> 9) + base_ticks - j for every now whose product with m
  // fits 64 bits.
  void SetDirect(uint64_t n, uint64_t d) {
    direct_limit_ = 0;
    if ((d & (d - 1)) != 0) return;
    const unsigned k = static_cast<unsigned>(__builtin_ctzll(d));
    if (n > (kMax >> (kDirectShift - k))) return;  // m would not fit
    const uint64_t m = n << (kDirectShift - k);
    const uint64_t limit = m <= 1 ? kMax : kMax / m + 1;  // now x m < 2^64 below it
    const uint64_t base_product = base_ns_ * m;
    constexpr uint64_t kFraction = (uint64_t{1} << kDirectShift) - 1;
    if (base_ns_ >= limit || (base_product & kFraction) != 0) return;
    direct_multiplier_ = m;
    direct_offset_ = base_ticks_ - (base_product >> kDirectShift);
    direct_limit_ = limit;
  }

  // The direct form, tried first; direct_limit_ 0 when the piece has none.
  uint64_t direct_limit_ = 0;
  uint64_t direct_multiplier_ = 0;
  uint64_t direct_offset_ = 0;
  // The piece, and its fixed-point form.
  uint64_t base_ticks_ = 0;
  uint64_t base_ns_ = 0;
  uint64_t hz_ = 0;
  uint64_t fixed_rate_ = 0;
  uint64_t fixed_limit_ = 0;
};

}  // namespace sim
