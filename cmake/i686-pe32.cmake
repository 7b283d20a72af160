# Cross build of the firmware image: clang++ compiling for i686 COFF, llvm-ar for
# the module library, lld-link (run directly, see cmake/FirmwareImage.cmake) for
# the PE32 image.
#
# The system is "Generic" on purpose: CMake's Windows platform files expect the
# MSVC tool set (cl, link, lib, rc) and would fight a GNU-style clang++ driver.
# Nothing here depends on the host apart from finding the LLVM tools.

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(FLASHPEIM_TARGET_TRIPLE i686-unknown-windows-msvc)

find_program(CMAKE_CXX_COMPILER NAMES clang++ REQUIRED)
set(CMAKE_CXX_COMPILER_TARGET ${FLASHPEIM_TARGET_TRIPLE})
find_program(CMAKE_AR NAMES llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib REQUIRED)
find_program(FLASHPEIM_LLD_LINK NAMES lld-link REQUIRED)
find_program(FLASHPEIM_LLVM_READOBJ NAMES llvm-readobj REQUIRED)
find_program(FLASHPEIM_LLVM_NM NAMES llvm-nm REQUIRED)
find_program(FLASHPEIM_LLVM_OBJDUMP NAMES llvm-objdump REQUIRED)
set(CMAKE_LINKER ${FLASHPEIM_LLD_LINK})

# clang++ for an MSVC triple identifies as "Clang simulating MSVC with a GNU
# front end"; CMake then expects Platform/Windows-Clang to supply the command
# line conventions, which a Generic system does not load. These are the few it
# needs: pass the triple, let the compiler write make-style dependency files,
# and the usual optimisation levels (without the MSVC runtime selection flags
# the Windows files would add).
set(CMAKE_CXX_COMPILE_OPTIONS_TARGET "--target=")
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_CXX_DEPFILE_FORMAT gcc)
set(CMAKE_CXX_DEPENDS_USE_COMPILER TRUE)
set(CMAKE_INCLUDE_SYSTEM_FLAG_CXX "-isystem ")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-O0 -g")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Oz -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-O2 -g -DNDEBUG")

# There is no C runtime to link a test program against: probe by compiling only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Freestanding code for a processor whose floating-point and vector state the
# firmware does not set up: no SSE/MMX register may be touched. -nostdlibinc
# keeps host C headers out; clang's own <stdint.h>/<stddef.h> stay visible.
# One section per function and datum lets the link drop what nothing uses;
# -fstack-usage writes each object's frame sizes (.su) for cmake/check-stack.py.
set(CMAKE_CXX_FLAGS_INIT
    "-ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -mno-sse -mno-mmx -nostdlibinc \
-ffunction-sections -fdata-sections -fstack-usage")

