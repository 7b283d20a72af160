// Routines the compiler calls on its own when it builds the module for
// i686-windows-msvc, supplied here because the image links no C runtime.
//
//  - memset, memcpy, memmove: emitted for zeroing or copying structures and
//    arrays. They are plain byte loops; -ffreestanding keeps the compiler from
//    recognising a loop here as a memset/memcpy and calling itself.
//  - __aulldiv, __aullrem, __alldiv, __allrem: a 64-bit `/` or `%` becomes a
//    call of one of these. Their convention is fixed by the compiler: both
//    64-bit operands on the stack (dividend first), the callee pops them
//    (stdcall), the result comes back in EDX:EAX. The symbol names carry no
//    stdcall decoration, so they are given as assembler labels.
//
// Nothing in this file may use 64-bit division itself, or it would call itself.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memset(void* Destination, int Value, size_t Count) {
  unsigned char* Out = static_cast<unsigned char*>(Destination);
  for (size_t Index = 0; Index < Count; Index++) {
    Out[Index] = static_cast<unsigned char>(Value);
  }
  return Destination;
}

void* memcpy(void* Destination, const void* Source, size_t Count) {
  unsigned char* Out = static_cast<unsigned char*>(Destination);
  const unsigned char* In = static_cast<const unsigned char*>(Source);
  for (size_t Index = 0; Index < Count; Index++) {
    Out[Index] = In[Index];
  }
  return Destination;
}

// Overlap-safe: copies downwards when the destination starts inside the source.
void* memmove(void* Destination, const void* Source, size_t Count) {
  unsigned char* Out = static_cast<unsigned char*>(Destination);
  const unsigned char* In = static_cast<const unsigned char*>(Source);
  if (Out > In && Out < In + Count) {
    for (size_t Index = Count; Index > 0; Index--) {
      Out[Index - 1] = In[Index - 1];
    }
  } else {
    for (size_t Index = 0; Index < Count; Index++) {
      Out[Index] = In[Index];
    }
  }
  return Destination;
}

}  // extern "C"

namespace {

// Unsigned 64-bit division with remainder. A divisor that fits in 32 bits takes
// two DIV instructions; a wider one takes a restoring shift-and-subtract loop.
// A zero divisor faults in DIV, as the compiler's own helpers do.
uint64_t DivideUnsigned(uint64_t Dividend, uint64_t Divisor, uint64_t* Remainder) {
  const uint32_t DivisorHigh = static_cast<uint32_t>(Divisor >> 32);
  if (DivisorHigh == 0) {
    const uint32_t Divisor32 = static_cast<uint32_t>(Divisor);
    const uint32_t High = static_cast<uint32_t>(Dividend >> 32);
    const uint32_t Low = static_cast<uint32_t>(Dividend);
    uint32_t QuotientHigh;
    uint32_t QuotientLow;
    uint32_t Rest;
    // High word first, then the remainder and the low word: the remainder is
    // below the divisor, so the second DIV cannot overflow.
    __asm__("divl %[d]" : "=a"(QuotientHigh), "=d"(Rest) : "a"(High), "d"(0u), [d] "rm"(Divisor32));
    __asm__("divl %[d]" : "=a"(QuotientLow), "=d"(Rest) : "a"(Low), "d"(Rest), [d] "rm"(Divisor32));
    *Remainder = Rest;
    return (static_cast<uint64_t>(QuotientHigh) << 32) | QuotientLow;
  }

  uint64_t Quotient = 0;
  uint64_t Rest = 0;
  for (int Bit = 63; Bit >= 0; Bit--) {
    // Rest < Divisor, so doubling it overflows only when its top bit is set;
    // then the true value is above the divisor and the wrapping subtraction
    // below gives the right remainder.
    const bool Carry = (Rest >> 63) != 0;
    Rest = (Rest << 1) | ((Dividend >> Bit) & 1u);
    if (Carry || Rest >= Divisor) {
      Rest -= Divisor;
      Quotient |= static_cast<uint64_t>(1) << Bit;
    }
  }
  *Remainder = Rest;
  return Quotient;
}

uint64_t Magnitude(int64_t Value) {
  const uint64_t Bits = static_cast<uint64_t>(Value);
  return Value < 0 ? ~Bits + 1 : Bits;
}

uint64_t ApplySign(uint64_t Value, bool Negative) { return Negative ? ~Value + 1 : Value; }

}  // namespace

uint64_t __attribute__((stdcall))
UnsignedDivide64(uint64_t Dividend, uint64_t Divisor) __asm__("__aulldiv");
uint64_t __attribute__((stdcall)) UnsignedDivide64(uint64_t Dividend, uint64_t Divisor) {
  uint64_t Remainder;
  return DivideUnsigned(Dividend, Divisor, &Remainder);
}

uint64_t __attribute__((stdcall))
UnsignedRemainder64(uint64_t Dividend, uint64_t Divisor) __asm__("__aullrem");
uint64_t __attribute__((stdcall)) UnsignedRemainder64(uint64_t Dividend, uint64_t Divisor) {
  uint64_t Remainder;
  DivideUnsigned(Dividend, Divisor, &Remainder);
  return Remainder;
}

// Signed forms truncate towards zero: the quotient is negative when the signs
// differ, the remainder takes the sign of the dividend.
int64_t __attribute__((stdcall))
SignedDivide64(int64_t Dividend, int64_t Divisor) __asm__("__alldiv");
int64_t __attribute__((stdcall)) SignedDivide64(int64_t Dividend, int64_t Divisor) {
  uint64_t Remainder;
  const uint64_t Quotient = DivideUnsigned(Magnitude(Dividend), Magnitude(Divisor), &Remainder);
  return static_cast<int64_t>(ApplySign(Quotient, (Dividend < 0) != (Divisor < 0)));
}

int64_t __attribute__((stdcall))
SignedRemainder64(int64_t Dividend, int64_t Divisor) __asm__("__allrem");
int64_t __attribute__((stdcall)) SignedRemainder64(int64_t Dividend, int64_t Divisor) {
  uint64_t Remainder;
  DivideUnsigned(Magnitude(Dividend), Magnitude(Divisor), &Remainder);
  return static_cast<int64_t>(ApplySign(Remainder, Dividend < 0));
}
