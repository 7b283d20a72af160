// Files a run creates and must not leave behind when it is interrupted: the
// temporary file an output is written to before its rename, and the lock file
// beside --image. On SIGINT, SIGTERM and SIGHUP the handler removes every file
// registered and ends the process with exit status 128 + the signal.
//
// The handler runs at any moment, so it touches only a fixed table of
// fixed-size slots (no heap, no locks) and calls only unlink() and _exit(),
// which are async-signal-safe. A slot is filled before its flag is raised and
// its flag lowered before the slot is reused, so the handler never reads a
// half-written path. A file removed in the normal course of the run is removed
// before its slot is released, so a signal in between unlinks a name already
// gone (ENOENT), never another file.
#pragma once

#include <signal.h>

#include <string>

namespace flashsim {

// Holds SIGINT, SIGTERM and SIGHUP back while it lives: around the creation
// of a file and its registration, so that no signal falls between the two.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Installs the handlers (once per process; the executable's main does it, so
// in-process callers of the tool keep their own signal handling).
void InstallSignalCleanup();

// A registered path, unregistered when the object goes. Registering never
// fails the run: with the table full (it holds far more files than a run
// makes) the file is simply not removed by a signal.
class CleanupOnSignal {
 public:
  CleanupOnSignal() = default;
  explicit CleanupOnSignal(const std::string& path);
  ~CleanupOnSignal() { Release(); }
  CleanupOnSignal(CleanupOnSignal&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  CleanupOnSignal& operator=(CleanupOnSignal&& other) noexcept;
  CleanupOnSignal(const CleanupOnSignal&) = delete;
  CleanupOnSignal& operator=(const CleanupOnSignal&) = delete;

  // Stops removing the path on a signal (after the file was renamed or
  // removed).
  void Release();

 private:
  int slot_ = -1;
};

}  // namespace flashsim
