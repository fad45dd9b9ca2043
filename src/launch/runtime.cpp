#include "launch/runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/paths.hpp"
#include "dhv/build_config.hpp"
#include "launch/tar_entry.hpp"
#include "platform/file_io.hpp"
#include "platform/log.hpp"
#include "platform/own_entry.hpp"
#include "platform/strings.hpp"
#include "platform/utf8.hpp"

namespace dhv::launch {
namespace fs = std::filesystem;

namespace {

// What an AppImage runtime or a bundled GTK/Python puts into the launcher's environment; the game's own stack
// must not see any of it.
constexpr std::array<std::string_view, 21> kBundleVariables = {
    "APPDIR",
    "APPIMAGE",
    "ARGV0",
    "OWD",
    "LD_LIBRARY_PATH",
    "LD_PRELOAD",
    "PYTHONPATH",
    "PYTHONHOME",
    "GDK_PIXBUF_MODULE_FILE",
    "GDK_PIXBUF_MODULEDIR",
    "GTK_PATH",
    "GTK_EXE_PREFIX",
    "GTK_DATA_PREFIX",
    "GTK_IM_MODULE_FILE",
    "GIO_MODULE_DIR",
    "GSETTINGS_SCHEMA_DIR",
    "GST_PLUGIN_SYSTEM_PATH",
    "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_PLUGIN_SCANNER",
    "PERLLIB",
    "QT_PLUGIN_PATH",
};

// Path components the way a path prefix test sees them: repeated separators and "." components do not count.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back("/");
  for (auto part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

bool lies_under(std::string_view path, std::string_view base) {
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_valid_digest(std::string_view hex) {
  if (hex.size() != crypto_hash_sha256_BYTES * 2) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Writes the program with its final mode, never through whatever stands at the name, and flushes it to disk,
// so the rename that follows never exposes a torn program.
Result<void, IoError> write_program(const fs::path& path, std::string_view bytes) {
  auto fd = open_private_file(path, 0755, ForeignEntry::Replace, /*truncate=*/true);
  if (!fd) return err(std::move(fd.error().io));
  if (auto w = write_all(fd->get(), bytes); !w) return w;
  if (::fsync(fd->get()) != 0) return err(IoError::last());
  if (fd->close() != 0) return err(IoError::last());
  return {};
}

// Makes `dir` a folder of ours: a link, a file or another user's folder at its name is removed (a link goes,
// never what it points to) and a fresh owner-only folder takes its place.
Result<void, std::string> own_folder_replacing(const fs::path& dir) {
  if (check_own_folder(dir).ok()) return {};
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  if (!ec && fs::exists(st)) {
    if (fs::is_directory(st)) {
      log::warn(log::kRuntime, "Replacing {}: it is not a folder of this user", path_text(dir));
      fs::remove_all(dir, ec);
    } else {
      fs::remove(dir, ec);
    }
    if (ec)
      return err(fmt::format("Failed to replace {}: {}", path_text(dir), IoError::from_code(ec).to_string()));
  }
  if (auto made = ensure_own_folder(dir); !made)
    return err(fmt::format("Failed to create {}: {}", path_text(dir), made.error().reason()));
  return {};
}

// Installations take turns: two launches at once would otherwise write the same temporary file. Process-wide
// like the folder it guards, which every launch of the process reaches from whichever worker runs it.
// `completed` lets a caller that waited take the result of the installation it waited for.
struct InstallTurns {
  std::mutex mu;
  std::atomic<std::uint64_t> completed{0};
};
InstallTurns& install_turns() {
  static InstallTurns turns;
  return turns;
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = ::getenv("PATH");
  if (!path) return std::nullopt;
  for (auto entry : split(path, ':')) {
    if (entry.empty()) continue;
    fs::path candidate = fs::path(std::string(entry)) / std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

void sanitize_child_env(Command& command) {
  for (auto name : kBundleVariables) command.remove_env(name);

  const char* appdir = ::getenv("APPDIR");
  const char* path = ::getenv("PATH");
  if (!appdir || !path) return;
  std::string kept;
  bool first = true;
  for (auto entry : split(path, ':')) {
    // An empty entry is not under anything; it stays.
    if (!entry.empty() && lies_under(entry, appdir)) continue;
    if (!first) kept += ':';
    kept += entry;
    first = false;
  }
  command.set_env("PATH", kept);
}

bool prefix_is_provisioned(const fs::path& prefix) {
  return is_dir(prefix / "pfx" / "drive_c") || is_dir(prefix / "drive_c");
}

UmuRelease UmuRelease::pinned() {
  return UmuRelease{build_config::kUmuReleaseHost, build_config::kUmuVersion, build_config::kUmuAsset,
                    build_config::kUmuSha256};
}

std::string UmuRelease::url() const {
  return fmt::format("{}/Open-Wine-Components/umu-launcher/releases/download/{}/{}", host, version, asset);
}

ArchiveFetcher default_archive_fetcher(http::RetryOptions options) {
  options.connect_timeout = std::chrono::seconds(120);
  return [options](const std::string& url) -> Result<std::string, core::PatchError> {
    http::Client client;
    // Closing the launcher ends the download and its retry pauses: a minutes-long fetch must not keep a
    // windowless process alive.
    auto bytes = http::get_with_retry(client, url, 3, &http::transfers_aborted(), options);
    if (!bytes.ok()) return err(core::from_retry_failure(url, bytes.error()));
    return std::move(*bytes);
  };
}

Result<fs::path, std::string> managed_umu_dir() {
  auto data = core::xdg_data_dir();
  if (!data) return data;
  return *data / "runtime" / "umu";
}

Result<void, std::string> check_managed_umu(const fs::path& root, const std::string& version) {
  const fs::path program = managed_umu_program(root, version);
  for (const fs::path& dir : {root.parent_path(), root, program.parent_path()})
    if (auto r = check_own_folder(dir); !r) return r;
  auto file = check_own_file(program);
  if (!file) return err(std::move(file.error()));
  if (!*file) return err(fmt::format("{} is missing", path_text(program)));
  return {};
}

fs::path managed_umu_program(const fs::path& root, const std::string& version) {
  return root / version / "umu-run";
}

Result<fs::path, std::string> install_managed_umu(const ManagedUmuOptions& options) {
  const UmuRelease& release = options.release;
  fs::path root = options.root;
  if (root.empty()) {
    auto dir = managed_umu_dir();
    if (!dir) return err(std::move(dir.error()));
    root = std::move(dir).value();
  }
  const fs::path version_dir = root / release.version;
  const fs::path final_path = version_dir / "umu-run";
  const fs::path tmp_path = version_dir / "umu-run.tmp";

  InstallTurns& turns = install_turns();
  const auto seen = turns.completed.load();
  std::lock_guard lock(turns.mu);
  if (turns.completed.load() != seen && check_managed_umu(root, release.version).ok()) return final_path;

  // Without a well-formed pinned digest nothing downloaded could be trusted.
  if (!is_valid_digest(release.sha256))
    return err(
        fmt::format("Compatibility runtime cannot be verified: the expected sha256 {} is not 64 lower-case "
                    "hexadecimal digits.",
                    log::quoted(release.sha256)));

  const std::string url = release.url();
  log::info(log::kRuntime, "Downloading umu-launcher {} from {}", release.version, url);

  auto body = options.fetch ? options.fetch(url) : default_archive_fetcher()(url);
  if (!body)
    return err(fmt::format("Failed to download compatibility runtime: {}", body.error().to_string()));

  if (sodium_init() < 0) return err(std::string("Failed to initialise the SHA-256 implementation"));
  const std::string actual = sha256_hex(*body);
  if (actual != release.sha256)
    return err(fmt::format(
        "Compatibility runtime download failed verification (expected sha256 {}, got {}). Please try again.",
        release.sha256, actual));

  auto program = extract_tar_entry(*body, "umu/umu-run");
  if (!program) return err(std::move(program).error());

  // The folders are ours alone, like the engine's own folders in a game: whatever else stands at their names
  // is replaced, never followed, so neither the install nor the clean-up below reaches anything outside.
  for (const fs::path& dir : {root.parent_path(), root, version_dir})
    if (auto r = own_folder_replacing(dir); !r) return err(std::move(r.error()));
  if (auto w = write_program(tmp_path, *program); !w)
    return err(fmt::format("Failed to write {}: {}", tmp_path.string(), w.error().to_string()));
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0)
    return err(fmt::format("Failed to install {}: {}", final_path.string(), IoError::last().to_string()));

  log::info(log::kRuntime, "Installed umu-launcher {} at {}", release.version, final_path.string());
  turns.completed.fetch_add(1);
  cleanup_old_versions(root, release.version);
  return final_path;
}

void cleanup_old_versions(const fs::path& root, const std::string& keep) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (entry.filename() == keep) continue;
    std::error_code rm;
    auto st = fs::symlink_status(entry, rm);
    if (rm) continue;  // vanished or unreadable: nothing to do
    if (fs::is_symlink(st)) {
      fs::remove(entry, rm);
    } else if (fs::is_directory(st)) {
      fs::remove_all(entry, rm);
    } else {
      // Only release directories are ours to delete; anything else is reported and left alone.
      rm = std::error_code(ENOTDIR, std::generic_category());
    }
    if (rm)
      log::warn(log::kRuntime, "Failed to remove old umu runtime {}: {}", entry.string(),
                IoError::from_code(rm).to_string());
  }
}

}  // namespace dhv::launch
