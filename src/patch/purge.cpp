#include "patch/purge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_map>

#include "patch/engine_entries.hpp"
#include "patch/name_aliases.hpp"
#include "platform/io_error.hpp"
#include "platform/log.hpp"
#include "platform/name_fold.hpp"

namespace dhv::patch {

void ensure_purge_file(const std::string& path) {
  log::debug(log::kFiles, "Purging file {}", path);
  if (::unlink(path.c_str()) == 0) return;
  int code = errno;
  if (code == ENOENT) return;
  log::warn(log::kFiles, "Failed to purge file {}: {}", path, IoError::from_errno(code).to_string());
}

namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
struct FileIdHash {
  std::size_t operator()(const FileId& id) const { return std::hash<ino_t>()(id.ino) * 31 + id.dev; }
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

void ensure_purge_files(const std::vector<std::string>& paths, const std::string& directory,
                        const std::vector<FileSpec>& keep) {
  log::debug(log::kFiles, "Purging obsolete files");
  // Where letter case or Unicode normalisation does not count, an old path can name the very file a new path
  // names (Data.pak became data.pak): deleting it would delete the new file. Such a path is kept unless the
  // folder lists both names apart; and, whatever the names, when it is the same file (device and inode) as a
  // new one. Both are gathered only once there is something to purge.
  std::optional<std::unordered_map<FileId, const std::string*, FileIdHash>> kept;
  std::optional<std::unordered_map<std::string, const std::string*>> folded;
  for (const auto& p : paths) {
    if (is_engine_entry(std::string_view(p).substr(0, p.find('/')))) continue;
    const std::string full = directory + "/" + p;
    if (!keep.empty()) {
      if (auto id = file_id(full)) {
        if (!kept) {
          kept.emplace();
          folded.emplace();
          for (const auto& f : keep) {
            if (auto k = file_id(directory + "/" + f.path)) kept->emplace(*k, &f.path);
            folded->emplace(fold_name(f.path), &f.path);
          }
        }
        const std::string* same = nullptr;
        if (auto it = kept->find(*id); it != kept->end()) {
          same = it->second;
        } else if (auto n = folded->find(fold_name(p));
                   n != folded->end() && *n->second != p && !listed_apart(directory, p, *n->second)) {
          same = n->second;
        }
        if (same) {
          log::info(log::kFiles, "Kept {}: it is the same file as {} of the new manifest", p, *same);
          continue;
        }
      }
    }
    ensure_purge_file(full);
  }
}

}  // namespace dhv::patch
