// Identities of the files a run names, compared pairwise.
#include "tools/flashsim/SameFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "tools/flashsim/BoardOptions.h"
#include "tools/flashsim/OutputFile.h"

namespace flashsim {
namespace {

// Each named file is reduced to one Identity before any pair is compared, so the system is asked
// about a file once however many others it meets. Identify records an inode for something that
// exists or a resolved path for something that does not. Same looks only at those records, and
// RefuseSameFile throws at the first match in list order.
struct Identity {
  bool stdin_ = false;
  bool stdout_ = false;
  std::optional<std::pair<dev_t, ino_t>> inode;  // an existing file, not a character device
  std::string created;                           // the resolved path of a file still to come
};

std::optional<std::pair<dev_t, ino_t>> InodeOf(const struct stat& st) {
  if (S_ISCHR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

Identity Identify(const NamedFile& file) {
  Identity id;
  struct stat st {};
  if (file.path == "-") {
    (file.input ? id.stdin_ : id.stdout_) = true;
    if (::fstat(file.input ? STDIN_FILENO : STDOUT_FILENO, &st) == 0) id.inode = InodeOf(st);
    return id;
  }
  if (::stat(file.path.c_str(), &st) == 0) {
    id.inode = InodeOf(st);
    return id;
  }
  std::error_code ec;
  // A dangling symbolic link also fails stat, so its target is what gets compared.
  std::filesystem::path resolved(ResolveSymbolicLinks(file.option, file.path));
  resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(resolved, ec), ec);
  id.created = ec ? std::string() : resolved.string();
  return id;
}

bool Same(const Identity& a, const Identity& b) {
  // Two outputs of "-" match here even on a terminal, where InodeOf gives no inode to compare.
  if ((a.stdin_ && b.stdin_) || (a.stdout_ && b.stdout_)) return true;
  if (a.inode && b.inode) return *a.inode == *b.inode;
  // An existing file against one still to come ends here as different, since the existing one has
  // an empty path.
  return !a.created.empty() && a.created == b.created;
}

std::string Shown(const NamedFile& file) {
  if (file.report) return file.option;
  if (file.path != "-") return file.option + " " + Quoted(file.path);
  return file.option + " - (standard " + (file.input ? "input" : "output") + ")";
}

}  // namespace

void RefuseSameFile(const std::vector<NamedFile>& files) {
  std::vector<Identity> ids;
  ids.reserve(files.size());
  for (const NamedFile& file : files) ids.push_back(Identify(file));
  for (size_t i = 0; i < files.size(); ++i)
    for (size_t j = i + 1; j < files.size(); ++j)
      if (Same(ids[i], ids[j]))
        throw UsageError(Shown(files[i]) + " and " + Shown(files[j]) +
                         " are the same file; nothing was run");
}

}  // namespace flashsim
