// The compatibility runtime around a launch: finding programs on PATH, cleaning a child's environment of the
// launcher's own bundle, telling a provisioned Wine prefix, and the managed umu-run that the launcher
// installs (pinned release, checked by SHA-256, installed atomically) when the machine has none.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "launch/child_process.hpp"
#include "platform/http_get.hpp"
#include "platform/result.hpp"

namespace dhv::launch {

// The first PATH directory holding an executable regular file `name`, joined with it. Empty PATH entries
// (which would mean the working directory) and files without an execute bit are skipped, so a planted program
// in the current folder is never picked.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Removes from the command's environment what the launcher's own bundle put there (library and plug-in paths,
// AppImage variables), and drops PATH entries under the launcher's APPDIR.
void sanitize_child_env(Command& command);

// Whether the prefix has a "drive_c" in its "pfx" sub-directory or directly in it.
bool prefix_is_provisioned(const std::filesystem::path& prefix);

// The pinned umu-launcher release; host and digest come from the build configuration.
struct UmuRelease {
  std::string host;
  std::string version;
  std::string asset;
  std::string sha256;  // 64 lower-case hexadecimal digits

  static UmuRelease pinned();
  std::string url() const;
};

// Fetches a whole archive into memory.
using ArchiveFetcher = std::function<Result<std::string, core::PatchError>(const std::string& url)>;

// The launcher's own download: the whole body with 3 retries, a 120-second connect time-out, and a non-2xx
// answer counted as a failed attempt.
ArchiveFetcher default_archive_fetcher(http::RetryOptions options = {});

struct ManagedUmuOptions {
  UmuRelease release = UmuRelease::pinned();
  std::filesystem::path root;  // the managed root; empty: managed_umu_dir()
  ArchiveFetcher fetch;        // empty: the launcher's HTTP download with retries
};

// The per-user data directory joined with "runtime" and "umu". Creates nothing.
Result<std::filesystem::path, std::string> managed_umu_dir();
// Whether the managed umu-run of `version` may be run: it, its folder, the managed root and the folder above
// it are this user's and writable by nobody else. The error says what is wrong.
Result<void, std::string> check_managed_umu(const std::filesystem::path& root, const std::string& version);
// The managed umu-run of a release under a managed root.
std::filesystem::path managed_umu_program(const std::filesystem::path& root, const std::string& version);

// Downloads, checks and installs the release's umu-run; answers its path or the error text for the player.
// Installations are serialised: a caller that waited for another one to finish takes its result.
Result<std::filesystem::path, std::string> install_managed_umu(const ManagedUmuOptions& options = {});

// Removes every entry of the managed root except the `keep` release's directory; failures are only logged.
void cleanup_old_versions(const std::filesystem::path& root, const std::string& keep);

}  // namespace dhv::launch
