// The signal handler and its table of paths.
#include "tools/flashsim/SignalCleanup.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace flashsim {
namespace {

constexpr int kSlots = 16;

struct Slot {
  std::atomic<bool> used{false};   // claimed by a CleanupOnSignal
  std::atomic<bool> armed{false};  // `path` is complete: the handler removes it
  char path[PATH_MAX]{};
};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flags");

Slot gSlots[kSlots];

extern "C" void RemoveAndExit(int signal_number) {
  for (Slot& slot : gSlots)
    if (slot.armed.load(std::memory_order_acquire)) ::unlink(slot.path);
  ::_exit(128 + signal_number);
}

}  // namespace

void InstallSignalCleanup() {
  struct sigaction action {};
  action.sa_handler = &RemoveAndExit;
  sigemptyset(&action.sa_mask);
  // While the handler runs, the other signals wait: it ends the process.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the caller chose to ignore (nohup, a background job's SIGINT)
    // stays ignored.
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

SignalsHeld::SignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
  ::sigprocmask(SIG_BLOCK, &held, &old_);
}

SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

CleanupOnSignal::CleanupOnSignal(const std::string& path) {
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!gSlots[i].used.compare_exchange_strong(expected, true)) continue;
    std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
    gSlots[i].armed.store(true, std::memory_order_release);
    slot_ = i;
    return;
  }
}

CleanupOnSignal& CleanupOnSignal::operator=(CleanupOnSignal&& other) noexcept {
  if (this != &other) {
    Release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void CleanupOnSignal::Release() {
  if (slot_ < 0) return;
  gSlots[slot_].armed.store(false, std::memory_order_release);
  gSlots[slot_].used.store(false, std::memory_order_release);
  slot_ = -1;
}

}  // namespace flashsim
