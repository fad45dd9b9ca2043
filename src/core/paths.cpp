#include "core/paths.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "core/errors.hpp"
#include "core/preflight.hpp"
#include "platform/env.hpp"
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

Result<fs::path, std::string> create_install_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return err(fmt::format("Failed to create install dir {}: {}", path_text(dir),
                           IoError::from_code(ec).to_string()));
  }
  return dir;
}

fs::path choose_for_appimage(const fs::path& appimage, const fs::path& data_dir) {
  auto image_dir = parent_of(appimage);
  std::vector<fs::path> candidates;
  if (image_dir) candidates.push_back(*image_dir);
  if (const char* owd = std::getenv("OWD")) candidates.emplace_back(owd);
  candidates.push_back(data_dir);
  for (const auto& c : candidates) {
    if (holds_launcher_db(c) && is_dir(c) && write_probe(c).ok()) return c;
  }
  // A first run next to the image installs there when it can.
  if (image_dir && is_dir(*image_dir) && write_probe(*image_dir).ok()) return *image_dir;
  return data_dir;
}

}  // namespace

std::optional<fs::path> app_data_dir() {
  return APP_DATA_DIR().get();
}

fs::path xdg_data_dir() {
  fs::path base;
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else {
    base = fs::path(env_text("HOME").value_or("/tmp")) / ".local/share";
  }
  return base / "dhv";
}

Result<fs::path, std::string> resolve_install_dir(AppHandle& app) {
  fs::path data_dir = xdg_data_dir();
  if (const char* appimage = std::getenv("APPIMAGE")) {
    return create_install_dir(choose_for_appimage(appimage, data_dir));
  }
  auto exe = app.executable_path();
  if (!exe) {
    return err(fmt::format("Failed to resolve launcher binary path: {}",
                           IoError::from_code(exe.error()).to_string()));
  }
  if (auto dir = parent_of(*exe); dir && write_probe(*dir).ok()) return *dir;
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
