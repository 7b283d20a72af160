// The unicorn functions the emulator calls, opened from the library on first
// use instead of linked.
//
// Loading libunicorn binds its 24,000 symbols at once (the library asks for
// immediate binding) and costs every process about 7 ms before main(); flashsim
// is one process a command, and only --pe32 runs the emulator. So the library
// is not a link dependency: these definitions stand for its functions, and the
// first call opens it (by the path found at configure time) and looks each one
// up once. It is opened RTLD_GLOBAL so that it resolves in the process exactly
// as a linked library would (the executable's definitions first).
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "emu/Emulator.h"

#ifndef FLASHPEIM_UNICORN_LIBRARY
#error "FLASHPEIM_UNICORN_LIBRARY names the unicorn library to open"
#endif

namespace {

void* Library() {
  static void* const handle = [] {
    void* opened = ::dlopen(FLASHPEIM_UNICORN_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (opened == nullptr) {
      const char* why = ::dlerror();
      throw emu::EmulationError(std::string("the emulator needs the unicorn library (") +
                                FLASHPEIM_UNICORN_LIBRARY + "): " + (why ? why : "not found"));
    }
    return opened;
  }();
  return handle;
}

template <typename Function>
Function* Find(const char* name) {
  void* found = ::dlsym(Library(), name);
  if (found == nullptr)
    throw emu::EmulationError(std::string("the unicorn library has no ") + name);
  return reinterpret_cast<Function*>(found);
}

}  // namespace

// Each forwarder looks its function up on its first call. Only the functions
// the emulator calls are here: a new call fails to link until it gets one.
#define FLASHPEIM_FORWARD(name, params, args)       \
  auto name params -> decltype(name args) {         \
    static auto* const real = Find<decltype(name)>(#name); \
    return real args;                               \
  }

extern "C" {

FLASHPEIM_FORWARD(uc_version, (unsigned int* major, unsigned int* minor), (major, minor))
FLASHPEIM_FORWARD(uc_open, (uc_arch arch, uc_mode mode, uc_engine** uc), (arch, mode, uc))
FLASHPEIM_FORWARD(uc_close, (uc_engine * uc), (uc))
FLASHPEIM_FORWARD(uc_strerror, (uc_err code), (code))
FLASHPEIM_FORWARD(uc_reg_write, (uc_engine * uc, int regid, const void* value), (uc, regid, value))
FLASHPEIM_FORWARD(uc_reg_read, (uc_engine * uc, int regid, void* value), (uc, regid, value))
FLASHPEIM_FORWARD(uc_mem_write, (uc_engine * uc, uint64_t address, const void* bytes, size_t size),
                  (uc, address, bytes, size))
FLASHPEIM_FORWARD(uc_mem_read, (uc_engine * uc, uint64_t address, void* bytes, size_t size),
                  (uc, address, bytes, size))
FLASHPEIM_FORWARD(uc_emu_start,
                  (uc_engine * uc, uint64_t begin, uint64_t until, uint64_t timeout, size_t count),
                  (uc, begin, until, timeout, count))
FLASHPEIM_FORWARD(uc_emu_stop, (uc_engine * uc), (uc))
FLASHPEIM_FORWARD(uc_mem_map_ptr,
                  (uc_engine * uc, uint64_t address, size_t size, uint32_t perms, void* ptr),
                  (uc, address, size, perms, ptr))
FLASHPEIM_FORWARD(uc_reg_write_batch, (uc_engine * uc, int* regs, void* const* vals, int count),
                  (uc, regs, vals, count))
FLASHPEIM_FORWARD(uc_mmio_map,
                  (uc_engine * uc, uint64_t address, size_t size, uc_cb_mmio_read_t read_cb,
                   void* user_data_read, uc_cb_mmio_write_t write_cb, void* user_data_write),
                  (uc, address, size, read_cb, user_data_read, write_cb, user_data_write))

// The two variadic functions pass on exactly the arguments their first ones
// announce: an instruction hook takes the instruction, an opcode hook the
// opcode and its flags; a control word carries its argument count in bits
// 26 to 29 (UC_CTL).
uc_err uc_hook_add(uc_engine* uc, uc_hook* hh, int type, void* callback, void* user_data,
                   uint64_t begin, uint64_t end, ...) {
  static auto* const real = Find<decltype(uc_hook_add)>("uc_hook_add");
  va_list extra;
  va_start(extra, end);
  uc_err result;
  if ((type & UC_HOOK_INSN) != 0) {
    const int instruction = va_arg(extra, int);
    result = real(uc, hh, type, callback, user_data, begin, end, instruction);
  } else if ((type & UC_HOOK_TCG_OPCODE) != 0) {
    const int opcode = va_arg(extra, int);
    const int flags = va_arg(extra, int);
    result = real(uc, hh, type, callback, user_data, begin, end, opcode, flags);
  } else {
    result = real(uc, hh, type, callback, user_data, begin, end);
  }
  va_end(extra);
  return result;
}

// The header's signature ends its fixed arguments with an enumeration, which
// clang warns va_start about; the signature must stay the header's, and the
// enumeration (an int here) is passed as one. Its value is no enumerator: the
// header's UC_CTL_* macros put the argument count and the direction in its
// top bits, which in C++ lie outside the enumeration's range, so UBSan's
// enum check is off for this function alone.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#define FLASHPEIM_NO_ENUM_CHECK __attribute__((no_sanitize("enum")))
#else
#define FLASHPEIM_NO_ENUM_CHECK
#endif
FLASHPEIM_NO_ENUM_CHECK uc_err uc_ctl(uc_engine* uc, uc_control_type control, ...) {
  static auto* const real = Find<decltype(uc_ctl)>("uc_ctl");
  const unsigned count = (static_cast<unsigned>(control) >> 26) & 0xFu;
  if (count > 4) return UC_ERR_ARG;
  uintptr_t args[4] = {};
  va_list extra;
  va_start(extra, control);
  for (unsigned i = 0; i < count; ++i) args[i] = va_arg(extra, uintptr_t);
  va_end(extra);
  return real(uc, control, args[0], args[1], args[2], args[3]);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

}  // extern "C"
