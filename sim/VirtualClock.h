// The one virtual clock of the simulated board, in nanoseconds.
//
// Nothing on the board reads host time: every device access, pause and bus
// transaction advances this clock by a modelled cost, so the same scenario
// gives the same figures on every run.
#pragma once

#include <cstdint>

namespace sim {

class VirtualClock {
 public:
  [[nodiscard]] uint64_t now_ns() const { return now_ns_; }
  void advance(uint64_t ns) { now_ns_ += ns; }
  // Moves the clock forward to `t_ns`; never backwards.
  void advance_to(uint64_t t_ns) {
    if (t_ns > now_ns_) now_ns_ = t_ns;
  }

 private:
  uint64_t now_ns_ = 0;
};

}  // namespace sim
