// The floor of a whole-part update: a program that moves only the bytes
// `flashsim write NEW --image PART` must move, with nothing simulated.
//
//   1. reads the part's file and the new image, whole;
//   2. compares them 64 KiB block by block;
//   3. "erases and programs" every block that differs in a part-sized buffer
//      (fills it with 0xFF, copies the new block in);
//   4. makes three read passes over the changed blocks, 64 KiB at a time: the
//      erase verification (all 0xFF), the program verification and the read
//      back of the whole update (both equal to the new image);
//   5. writes the buffer back as flashsim writes a part's file: a temporary
//      file beside it with the file's mode, fsync, rename over it, fsync of
//      the folder. A part no block of which changed is left as it is, as
//      flashsim leaves a file no command changed.
//
// The floor of a whole-part read (`flashsim read 0 SIZE --out OUT --image
// PART`): `update_floor --read PART OUT` reads the part's file whole and writes
// it to OUT as flashsim writes --out (the same temporary file, fsync, rename
// and folder fsync; a new OUT gets the mode the umask gives new files).
//
// Usage: update_floor PART NEW | update_floor --read PART OUT   (exit 0 done,
// 1 a verification failed or a file could not be read or written, 2 usage)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlock = 0x10000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "update_floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) Fail("cannot open " + path);
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("cannot read " + path);
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return data;
}

void WriteBack(const std::string& target, const std::vector<uint8_t>& data) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) Fail("cannot stat " + target);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    st.st_mode = 0666 & ~mask;
  }
  const std::filesystem::path path(target);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + path.filename().string() + ".floor-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0 || ::fchmod(fd, st.st_mode & 07777u) != 0) Fail("cannot create " + temp);
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("cannot write " + temp);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) Fail("cannot sync " + temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) Fail("cannot rename over " + target);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

bool AllErased(const uint8_t* block, size_t size) {
  uint64_t all = ~0ull;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, block + i, 8);
    all &= word;
  }
  for (size_t i = size & ~size_t{7}; i < size; ++i) all &= 0xFFFFFFFFFFFFFF00ull | block[i];
  return all == ~0ull;
}

// Makes the compiler take the buffer as read and changed here, so that a
// verification right after a fill or a copy is not folded away.
void Touch(const uint8_t* data) { asm volatile("" : : "r"(data) : "memory"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--read") {
    WriteBack(argv[3], ReadFile(argv[2]));
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_floor PART NEW | update_floor --read PART OUT\n");
    return 2;
  }
  const std::string part_path = argv[1];
  std::vector<uint8_t> part = ReadFile(part_path);
  const std::vector<uint8_t> image = ReadFile(argv[2]);
  if (image.size() != part.size()) {
    std::fprintf(stderr, "update_floor: the image is not the part's size\n");
    return 1;
  }
  std::vector<size_t> changed;
  for (size_t at = 0; at < part.size(); at += kBlock) {
    const size_t n = std::min(kBlock, part.size() - at);
    if (std::memcmp(part.data() + at, image.data() + at, n) != 0) changed.push_back(at);
  }
  if (changed.empty()) return 0;
  bool ok = true;
  for (const size_t at : changed) {
    const size_t n = std::min(kBlock, part.size() - at);
    std::memset(part.data() + at, 0xFF, n);
    Touch(part.data());
    ok &= AllErased(part.data() + at, n);
    std::memcpy(part.data() + at, image.data() + at, n);
    Touch(part.data());
    ok &= std::memcmp(part.data() + at, image.data() + at, n) == 0;
  }
  Touch(part.data());
  for (const size_t at : changed) {
    const size_t n = std::min(kBlock, part.size() - at);
    ok &= std::memcmp(part.data() + at, image.data() + at, n) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "update_floor: a verification failed\n");
    return 1;
  }
  WriteBack(part_path, part);
  return 0;
}
