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
//
// The 128-bit steps are spelt out on 64-bit halves: an i686 host has no
// 128-bit integer type, and its count must be the same as everywhere else.
#pragma once

#include <cstdint>
#include <limits>
#include <numeric>

namespace sim {

// An unsigned 128-bit value as two 64-bit halves, with the few exact
// operations the counter needs.
struct Wide128 {
  uint64_t high = 0;
  uint64_t low = 0;

  // a x b, exactly.
  static constexpr Wide128 Product(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
    // One instruction where the compiler has the type; the same value.
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return {static_cast<uint64_t>(p >> 64), static_cast<uint64_t>(p)};
#else
    return ProductByHalves(a, b);
#endif
  }

  // a x b from four 32 x 32-bit products.
  static constexpr Wide128 ProductByHalves(uint64_t a, uint64_t b) {
    constexpr uint64_t kHalf = 0xFFFFFFFFu;
    const uint64_t a_low = a & kHalf;
    const uint64_t a_high = a >> 32;
    const uint64_t b_low = b & kHalf;
    const uint64_t b_high = b >> 32;
    const uint64_t low_low = a_low * b_low;
    const uint64_t low_high = a_low * b_high;
    const uint64_t high_low = a_high * b_low;
    // Three numbers below 2^32 each: no carry is lost.
    const uint64_t middle = (low_low >> 32) + (low_high & kHalf) + (high_low & kHalf);
    return {a_high * b_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32),
            (middle << 32) | (low_low & kHalf)};
  }

  // The low 64 bits of this value shifted right by `shift` (1..63).
  [[nodiscard]] constexpr uint64_t ShiftedDown(unsigned shift) const {
    return (high << (64 - shift)) | (low >> shift);
  }

  // This value plus a 64-bit one, modulo 2^128.
  [[nodiscard]] constexpr Wide128 Plus(uint64_t value) const {
    const uint64_t sum = low + value;
    return {high + (sum < low ? 1u : 0u), sum};
  }

  // floor(this / divisor) and the remainder, for a divisor below 2^32: long
  // division by 32-bit digits, each step's dividend below 2^64.
  constexpr Wide128 DividedBy(uint32_t divisor, uint32_t* remainder) const {
    const uint64_t digits[4] = {high >> 32, high & 0xFFFFFFFFu, low >> 32, low & 0xFFFFFFFFu};
    uint64_t quotient[4] = {};
    uint64_t rest = 0;
    for (int i = 0; i < 4; ++i) {
      const uint64_t dividend = (rest << 32) | digits[i];
      quotient[i] = dividend / divisor;
      rest = dividend % divisor;
    }
    *remainder = static_cast<uint32_t>(rest);
    return {(quotient[0] << 32) | quotient[1], (quotient[2] << 32) | quotient[3]};
  }
};

class TimeStampCounter {
 public:
  [[nodiscard]] uint64_t hz() const { return hz_; }

  // The count at clock time `now_ns` (not before the last rate change).
  [[nodiscard]] uint64_t At(uint64_t now_ns) const {
    if (now_ns < direct_limit_) [[likely]]
      return ((now_ns * direct_multiplier_) >> kDirectShift) + direct_offset_;
    const uint64_t elapsed = now_ns - base_ns_;
    if (elapsed < fixed_limit_)
      return base_ticks_ + Wide128::Product(elapsed, fixed_rate_).ShiftedDown(kFractionBits);
    uint32_t remainder = 0;
    return base_ticks_ + Wide128::Product(elapsed, hz_).DividedBy(kNsPerSecond, &remainder).low;
  }

  // Whether the count at `now_ns` takes the direct form; if it does, the count
  // at every later time t up to direct_limit() is the one at now_ns plus
  // floor((phase + (t - now_ns) x m) / 2^9) (before wrapping at 2^64), with
  // m = direct_multiplier() and phase = DirectPhase(now_ns) below 2^9.
  [[nodiscard]] bool Direct(uint64_t now_ns) const { return now_ns < direct_limit_; }
  [[nodiscard]] uint64_t direct_limit() const { return direct_limit_; }
  [[nodiscard]] uint64_t direct_multiplier() const { return direct_multiplier_; }
  [[nodiscard]] uint32_t DirectPhase(uint64_t now_ns) const {
    return static_cast<uint32_t>((now_ns * direct_multiplier_) & ((uint64_t{1} << kDirectShift) - 1));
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
  static constexpr uint32_t kNsPerSecond = 1'000'000'000u;
  static constexpr unsigned kFractionBits = 61;  // rates below 8 GHz fit 64 bits
  static constexpr unsigned kDirectShift = 9;    // 2^9 is the largest power of 2 dividing 10^9
  static constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

  // R = ceil(n x 2^61 / d) = (n x 2^61 + r) / d with 0 <= r < d. For
  // e x n = q x d + m (0 <= m < d), e x R / 2^61 = q + (m x 2^61 + e x r) / (d x 2^61),
  // whose floor is q whenever e x r < 2^61.
  // With n x 2^61 + d - 1 = R x d + m', r = R x d - n x 2^61 = d - 1 - m'.
  void SetFixedPoint(uint64_t n, uint64_t d) {
    const Wide128 scaled{n >> (64 - kFractionBits), n << kFractionBits};
    uint32_t remainder = 0;
    const Wide128 rate =
        scaled.Plus(d - 1).DividedBy(static_cast<uint32_t>(d), &remainder);  // d divides 10^9
    if (rate.high != 0) {
      fixed_rate_ = 0;
      fixed_limit_ = 0;
      return;
    }
    fixed_rate_ = rate.low;
    const uint64_t r = d - 1 - remainder;
    constexpr uint64_t kOne = uint64_t{1} << kFractionBits;
    fixed_limit_ = r == 0 ? kMax : (kOne + r - 1) / r;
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
