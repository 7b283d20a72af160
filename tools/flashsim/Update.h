// The updates flashsim runs through a device record, as firmware that holds
// the record would: a program of a range chunk after chunk, and the
// whole-part update of `write` (per erase block skip, erase, program, verify,
// then a read-back of every block it changed).
//
// Kept apart from the commands so that the updater can be run through any
// engine: the host build's, the image's or a test's own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/Engine.h"
#include "tools/flashsim/WireTap.h"
#include "tools/flashsim/WritePlan.h"

namespace flashsim {

inline constexpr uint32_t kGroupedEraseSize = 0x10000;
inline constexpr uint32_t kSmallEraseBlock = 0x1000;
inline constexpr uint32_t kProgramPiece = 64;  // the module's largest program chunk

struct ProgramOutcome {
  bool ok = true;
  uint32_t calls = 0;
  uint32_t done = 0;
  uint32_t failed_at = 0;
  uint32_t at = 0;  // the address of the call under way, or of the last one made
};

// Programs `length` bytes the way the record's callers must: one chunk per
// call, advancing address and buffer by how much *Length went down, until all
// is done or a call fails.
ProgramOutcome ProgramLoop(engine::ModuleEngine& device, uint32_t address, uint8_t* data,
                           uint32_t length, uint8_t is_memory, ProgressBar* progress = nullptr);
// The same, keeping `outcome` up to date call by call: a power loss, which
// never lets the call return, leaves in it how far the loop got.
void ProgramLoop(engine::ModuleEngine& device, uint32_t address, uint8_t* data, uint32_t length,
                 uint8_t is_memory, ProgramOutcome& outcome, ProgressBar* progress = nullptr);
// Marks a loop a power loss stopped: failed at the call under way.
void StoppedByPowerLoss(ProgramOutcome& outcome);

// The chunk one ProgramFlash call takes at `address`: 64 bytes at most, up to
// the end of the 256-byte page.
uint32_t ChunkAt(uint32_t address, uint32_t remaining, uint32_t granule);

struct WriteOutcome {
  bool ok = true;
  std::string failure;
  uint32_t failed_at = 0;
  enum class Failed : uint8_t {
    kNothing,
    kSetup,
    kErase,
    kProgram,
    kVerify,     // a region read back different data right after it was written
    kVerifyAll,  // the read-back after the last block found a changed block differing
    kPowerLoss,  // the board lost power during the step under way
  } failed{};
  uint32_t failed_length = 0;  // bytes of the failed erase, or of the failed program's chunk
  uint32_t block_size = 0;
  uint32_t blocks = 0;
  uint32_t unchanged = 0;
  uint32_t erased = 0;
  uint32_t programmed = 0;
  uint32_t erase_calls = 0;
  uint32_t program_calls = 0;
  bool verified_all = false;     // the read-back after the last block ran
  uint32_t verified_blocks = 0;  // blocks it read back
  // The step under way (or the last one made): the device call and its flash
  // offset, and the program loop of the span being programmed.
  const char* step = nullptr;
  uint32_t step_at = 0;
  ProgramOutcome span;
};

// The update a firmware updater runs through the device record, erase block by
// erase block: read, skip when equal, erase when some bit must go from 0 to 1,
// program what differs, read back to verify.
//
// Parts with 4 KiB erase blocks are planned 64 KiB at a time: where all sixteen
// blocks of a 64 KiB-aligned region need an erase, one EraseRange over the
// region lets the module send a single 64 KiB erase; otherwise each block is
// erased on its own. Erases of a region all come before its programs.
//
// With `verify_all`, once the last region is done every block that was erased
// or programmed is read back again through ReadFlash and compared with
// `image`, as flashrom verifies after a write: a program or erase that
// disturbed a region already verified (its own read-back saw it whole) shows
// only there. The first differing offset fails the update. `evict_cache`,
// when set, runs first: the earlier reads left the part's lines in the data
// cache, and a read-back served from them would compare the cache with
// `image`, not the part (the caller writes the cache back, as firmware would
// with WBINVD).
//
// `ranges` (flash offsets, whole erase blocks, in address order), when given,
// limit the update to them: nothing outside them is read, erased or
// programmed, whatever `image` holds there. The progress then counts their
// bytes.
WriteOutcome WriteImage(engine::ModuleEngine& device, std::vector<uint8_t>& image,
                        ProgressBar& progress, bool verify_all,
                        const std::function<void()>& evict_cache = {},
                        std::span<const ByteSpan> ranges = {});
// The same, keeping `outcome` up to date step by step (as ProgramLoop's).
void WriteImage(engine::ModuleEngine& device, std::vector<uint8_t>& image, ProgressBar& progress,
                bool verify_all, const std::function<void()>& evict_cache, WriteOutcome& outcome,
                std::span<const ByteSpan> ranges = {});
// Marks an update a power loss (or, as `cause` says, the engine) stopped:
// failed at the step under way, with the calls it had started counted.
void StoppedByPowerLoss(WriteOutcome& outcome, const char* cause = "the board lost power");

}  // namespace flashsim
