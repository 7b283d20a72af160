# Host build for 32-bit x86 Linux: the module, the simulated board, flashsim and
# the tests, compiled with -m32 so that the host tests see the pointer width and
# type sizes of the 32-bit firmware target. Needs g++-multilib.
#
# Debian ships GoogleTest prebuilt for the native architecture only; the tests
# build it from its sources (FLASHPEIM_GTEST_SOURCE_DIR, set by the i686 preset).
# The header-only CLI11 and nlohmann-json are used as they are.

set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

find_program(CMAKE_C_COMPILER NAMES gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES g++ REQUIRED)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
