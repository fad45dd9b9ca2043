/*
 * Recognises the engine's own names in a game folder and builds paths from them; the functions
 * share no state, and the reserved names are folded once, on first use.
 */
#include "patch/engine_entries.hpp"

#include <fmt/format.h>

#include "core/database.hpp"
#include "core/preflight.hpp"
#include "patch/validation.hpp"
#include "platform/name_fold.hpp"

namespace dhv::patch {

bool is_engine_entry(std::string_view top_name) {
  static const std::string bundles = fold_name(kBundleDirName), marker = fold_name(core::kPatchMarkerName),
                           probe = fold_name(core::kWriteProbeName), db = fold_name(core::kGameDbName);
  const std::string name = fold_name(top_name);
  // "game.db" and "game.db-wal" match but "game.dbx" does not; the size test comes first so that
  // the index stays inside the name.
  return name == bundles || name == marker || name == probe ||
         (name.starts_with(db) && (name.size() == db.size() || name[db.size()] == '-'));
}

std::string bundle_dir_of(std::string_view game_dir) {
  return fmt::format("{}/{}", game_dir, kBundleDirName);
}

std::string name_with_suffix(std::string_view path, std::string_view suffix) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(name_start);
  if (name.size() + suffix.size() <= kNameMax) return fmt::format("{}{}", path, suffix);
  FileHasher hash;
  hash.update(name.data(), name.size());
  const std::string digest = hash.hex();
  // The 1 is the dot before the digest. The name is longer than 255 minus the suffix, so
  // name[keep], the first byte cut off, exists; suffix and digest must leave room, since the
  // subtraction is unsigned.
  std::size_t keep = kNameMax - suffix.size() - digest.size() - 1;
  // Never end inside a UTF-8 sequence: the cut name stays text, as the stale-file sweep expects.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}{}.{}{}", path.substr(0, name_start), name.substr(0, keep), digest, suffix);
}

}  // namespace dhv::patch
