#include "core/paths.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/errors.hpp"
#include "core/preflight.hpp"
#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/own_entry.hpp"
#include "platform/set_once.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace dhv::core {
namespace {

SetOnce<fs::path>& APP_DATA_DIR() {
  static SetOnce<fs::path> slot;
  return slot;
}

// The containing directory, or none for a path that is empty or only a root. A bare file name has the empty
// path as its parent, which is no directory and so never chosen.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

bool holds_launcher_db(const fs::path& dir) {
  std::error_code ec;
  return !dir.empty() && fs::is_regular_file(dir / "launcher.db", ec);
}

// launcher.db holds the player's tokens: its folder must be one that no other user can write or own.
Result<fs::path, std::string> create_install_dir(const fs::path& dir) {
  if (auto made = ensure_own_folder(dir); !made)
    return err(fmt::format("Failed to create install dir {}: {}", path_text(dir), made.error().reason()));
  return dir;
}

// Why `dir` cannot hold launcher.db; nothing when it can.
std::optional<std::string> unusable_because(const fs::path& dir) {
  if (!is_dir(dir)) return "it is not a folder";
  if (auto own = check_own_folder(dir); !own) return std::move(own.error());
  if (auto probe = write_probe(dir); !probe) return probe.error().to_string();
  return std::nullopt;
}

bool usable(const fs::path& dir) {
  return !unusable_because(dir);
}

fs::path choose_for_appimage(const fs::path& appimage, const fs::path& data_dir) {
  auto image_dir = parent_of(appimage);
  std::vector<fs::path> candidates;
  if (image_dir) candidates.push_back(*image_dir);
  if (const char* owd = std::getenv("OWD")) candidates.emplace_back(owd);
  candidates.push_back(data_dir);
  for (const auto& c : candidates) {
    if (!holds_launcher_db(c)) continue;
    const auto refused = unusable_because(c);
    if (!refused) return c;
    // The player's accounts stay where they are, but this start does not see them: say where and why.
    log::warn(log::kLib, "Not using the launcher.db in {}: {}", log::quoted(c.native()), *refused);
  }
  // A first run next to the image installs there when it can.
  if (image_dir && usable(*image_dir)) return *image_dir;
  return data_dir;
}

// Components of a path in the form a prefix test compares them.
bool lies_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> app_data_dir() {
  return APP_DATA_DIR().get();
}

Result<fs::path, std::string> xdg_data_dir() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "dhv";
  auto home = home_folder(env_text("HOME"));
  if (!home) return err(fmt::format("Cannot choose the data directory: {}", home.error()));
  return *home / ".local/share" / "dhv";
}

std::optional<fs::path> running_appimage() {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage == nullptr) return std::nullopt;
  // The AppImage runtime exports these to every descendant: a launcher started from another AppImage program
  // inherits that program's. Only the image whose mount this executable runs from is ours.
  const char* appdir = std::getenv("APPDIR");
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (appdir == nullptr || *appdir == '\0' || ec) return std::nullopt;
  const fs::path mount = fs::weakly_canonical(appdir, ec);
  if (ec || !lies_under(exe, mount)) return std::nullopt;
  return fs::path(appimage);
}

Result<fs::path, std::string> resolve_install_dir(AppHandle& app) {
  auto data = xdg_data_dir();
  if (!data) return err(std::move(data.error()));
  const fs::path& data_dir = *data;
  if (auto appimage = running_appimage()) {
    return create_install_dir(choose_for_appimage(*appimage, data_dir));
  }
  auto exe = app.executable_path();
  if (!exe) {
    return err(fmt::format("Failed to resolve launcher binary path: {}",
                           IoError::from_code(exe.error()).to_string()));
  }
  if (auto dir = parent_of(*exe); dir && usable(*dir)) return *dir;
  return create_install_dir(data_dir);
}

Result<fs::path, std::string> get_install_dir(AppHandle& app) {
  if (auto cached = app_data_dir()) return *cached;
  auto resolved = resolve_install_dir(app);
  // Of two first calls racing, the first store wins; the loser still answers what it resolved.
  if (resolved) APP_DATA_DIR().set(*resolved);
  return resolved;
}

Result<fs::path, std::string> get_game_dir(AppHandle& app, std::string_view slug) {
  if (slug.empty()) return err(std::string("Game slug is empty"));
  // "." would make the game directory the install directory itself, and a NUL byte would cut the path short.
  if (slug.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      slug.find("..") != std::string_view::npos || slug == ".") {
    return err(fmt::format("Invalid game slug: {}", slug));
  }
  auto install = get_install_dir(app);
  if (!install) return install;
  return *install / std::string(slug);
}

namespace testing_only {
void reset_app_data_dir() {
  APP_DATA_DIR().reset_for_tests();
}
}  // namespace testing_only

}  // namespace dhv::core
