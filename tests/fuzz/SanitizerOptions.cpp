// AddressSanitizer defaults for the fuzz targets. Every input builds a fresh
// board and frees it; with the usual 256 MiB quarantine each board lands on
// pages the kernel must first map, which costs more than the input itself. A
// small quarantine still catches a use of memory freed by the same input.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=1"; }

// The leak the asan preset suppresses too (tests/lsan-suppressions.txt says
// why): unicorn's own, when a hook stops the emulation inside a block.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
