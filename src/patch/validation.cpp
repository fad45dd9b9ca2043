#include "patch/validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>

#include "patch/remediation.hpp"
#include "platform/log.hpp"

namespace dhv::patch {

FileHasher::FileHasher() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  XXH3_128bits_reset(state_);
}

FileHasher::~FileHasher() {
  XXH3_freeState(state_);
}

void FileHasher::update(const void* data, std::size_t size) {
  XXH3_128bits_update(state_, data, size);
}

namespace {
std::string hex_of(XXH128_hash_t h) {
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}
}  // namespace

std::string FileHasher::hex() const {
  return hex_of(XXH3_128bits_digest(state_));
}

std::string file_hash_of(const void* data, std::size_t size) {
  return hex_of(XXH3_128bits(data, size));
}

namespace {

constexpr std::size_t kHashBuffer = 262144;

// The size a file must have: the sum of its chunk lengths; none when that sum does not fit, so it never
// matches.
std::optional<std::uint64_t> expected_size(const FileSpec& f) {
  std::uint64_t total = 0;
  for (const auto& c : f.chunks) {
    if (__builtin_add_overflow(total, c.length, &total)) return std::nullopt;
  }
  return total;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's hash text, or the failure's text.
Result<std::string, std::string> hash_file(const std::string& path, std::vector<unsigned char>& buffer) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return err(core::IoError::last().to_string());
  FileHasher hasher;
  for (;;) {
    ssize_t n = ::read(f.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(core::IoError::last().to_string());
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hasher.hex();
}

core::GameState validating(std::uint64_t checked, std::uint64_t total) {
  return core::patching_scan(core::scan::ValidatingFiles{checked, total});
}

}  // namespace

ValidationResult validate_files_with_hash(const std::string& game_dir, const std::vector<FileSpec>& files,
                                          core::GameStateManager& manager, const std::atomic<bool>& cancel) {
  auto start = std::chrono::steady_clock::now();
  log::info(log::kValidation, "Validating files with xxh3 hash at path {}", game_dir);
  const std::uint64_t total = files.size();
  manager.set_state(validating(0, total));

  ValidationResult result;
  std::uint64_t visited = 0;
  std::int32_t valid = 0, skipped = 0;
  std::vector<unsigned char> buffer(kHashBuffer);

  for (const FileSpec& file : files) {
    if (cancel.load()) {
      log::info(log::kValidation, "Validation cancelled after {} files", visited);
      result.cancelled = true;
      return result;
    }
    ++visited;
    const std::string full = game_dir + "/" + file.path;
    [&] {
      if (file.file_hash.empty()) {
        log::debug(log::kValidation, "Skipping {} (no hash in manifest)", file.path);
        ++skipped;
        return;
      }
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) {
        int code = errno;
        if (code != ENOENT && code != ENOTDIR) {
          log::warn(log::kValidation, "Error checking existence of {}: {}", file.path,
                    core::IoError::from_errno(code).to_string());
        }
        log::info(log::kValidation, "Missing file: {}", file.path);
        ++result.missing;
        return;
      }
      auto bad = [&] {
        ensure_purge_file(full);
        ++result.invalid;
      };
      auto want = expected_size(file);
      if (!S_ISREG(st.st_mode)) {
        // A directory or device in a file's place can never be that file.
        log::warn(log::kValidation, "Error reading metadata for {}: {}", file.path, "not a regular file");
        return bad();
      }
      std::uint64_t got = static_cast<std::uint64_t>(st.st_size);
      if (!want || *want != got) {
        log::debug(log::kValidation, "Invalid size: {} (expected {}, got {})", file.path,
                   want.value_or(UINT64_MAX), got);
        return bad();
      }
      auto hash = hash_file(full, buffer);
      if (!hash) {
        log::warn(log::kValidation, "Error computing hash for {}: {}", file.path, hash.error());
        return bad();
      }
      if (*hash != file.file_hash) {
        log::debug(log::kValidation, "Invalid hash: {} (expected {}, got {})", file.path, file.file_hash,
                   *hash);
        return bad();
      }
      log::debug(log::kValidation, "Valid: {}", file.path);
      ++valid;
    }();
    manager.set_state(validating(visited, total));
  }

  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string rule(40, '=');
  log::info(log::kValidation, "{}", rule);
  log::info(log::kValidation, "VALIDATION SUMMARY (xxh3)");
  log::info(log::kValidation, "  Total files: {}", visited);
  log::info(log::kValidation, "  Valid: {}", valid);
  log::info(log::kValidation, "  Invalid: {}", result.invalid);
  log::info(log::kValidation, "  Missing: {}", result.missing);
  log::info(log::kValidation, "  Skipped (no hash): {}", skipped);
  log::info(log::kValidation, "  Time elapsed: {:.2}s", secs);
  if (valid > 0) log::info(log::kValidation, "  Average: {:.3}s per file", secs / valid);
  log::info(log::kValidation, "{}", rule);
  return result;
}

}  // namespace dhv::patch
