#include "patch/validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "patch/purge.hpp"
#include "patch/worker_count.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/log.hpp"
#include "platform/task_group.hpp"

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

// The file's hash text, or the failure's text.
Result<std::string, std::string> hash_file(const std::string& path, std::vector<unsigned char>& buffer) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return err(IoError::last().to_string());
  ::posix_fadvise(f.get(), 0, 0,
                  POSIX_FADV_SEQUENTIAL);  // a file not in the cache is read ahead in big steps
  FileHasher hasher;
  for (;;) {
    auto n = read_some(f.get(), buffer.data(), buffer.size());
    if (!n) return err(n.error().to_string());
    if (*n == 0) break;
    hasher.update(buffer.data(), *n);
  }
  return hasher.hex();
}

core::GameState validating(std::uint64_t checked, std::uint64_t total) {
  return core::patching_scan(core::scan::ValidatingFiles{checked, total});
}

}  // namespace

namespace {

enum class Verdict { Valid, Invalid, Missing, Skipped };

// Where the checks of a file say what they found: the log of a validation, or nowhere when looking for files
// an unfinished run put in place, where most are expected not to be.
struct Notes {
  bool on;
  template <class... A>
  void operator()(log::Level level, fmt::format_string<A...> f, A&&... args) const {
    if (on) log::log(level, log::kValidation, f, std::forward<A>(args)...);
  }
};

// Whether a file on disk holds the content the manifest gives it: a regular file of its size and hash.
// Changes nothing.
Verdict compare_file(const std::string& full, const FileSpec& file, std::vector<unsigned char>& buffer,
                     Notes note) {
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    int code = errno;
    if (code != ENOENT && code != ENOTDIR) {
      note(log::Level::Warn, "Error checking existence of {}: {}", file.path,
           IoError::from_errno(code).to_string());
    }
    note(log::Level::Info, "Missing file: {}", file.path);
    return Verdict::Missing;
  }
  // A sum that does not fit saturates beyond any real file's size, so such a file never matches.
  const std::uint64_t want = file_total_size(file);
  if (!S_ISREG(st.st_mode)) {
    // A directory or device in a file's place can never be that file.
    note(log::Level::Warn, "Error reading metadata for {}: {}", file.path, "not a regular file");
    return Verdict::Invalid;
  }
  std::uint64_t got = static_cast<std::uint64_t>(st.st_size);
  if (want != got) {
    note(log::Level::Debug, "Invalid size: {} (expected {}, got {})", file.path, want, got);
    return Verdict::Invalid;
  }
  auto hash = hash_file(full, buffer);
  if (!hash) {
    note(log::Level::Warn, "Error computing hash for {}: {}", file.path, hash.error());
    return Verdict::Invalid;
  }
  if (*hash != file.file_hash) {
    note(log::Level::Debug, "Invalid hash: {} (expected {}, got {})", file.path, file.file_hash, *hash);
    return Verdict::Invalid;
  }
  note(log::Level::Debug, "Valid: {}", file.path);
  return Verdict::Valid;
}

// One file's check, with its log lines and, for a wrong file, its deletion.
Verdict check_file(const std::string& game_dir, const FileSpec& file, std::vector<unsigned char>& buffer) {
  if (file.file_hash.empty()) {
    log::debug(log::kValidation, "Skipping {} (no hash in manifest)", file.path);
    return Verdict::Skipped;
  }
  const std::string full = game_dir + "/" + file.path;
  const Verdict v = compare_file(full, file, buffer, Notes{true});
  if (v == Verdict::Invalid) ensure_purge_file(full);
  return v;
}

// Whether a file on disk already holds the content the manifest gives it. Nothing is deleted: a file that
// does not match is only not finished yet.
Verdict check_in_place(const std::string& game_dir, const FileSpec& file,
                       std::vector<unsigned char>& buffer) {
  return compare_file(game_dir + "/" + file.path, file, buffer, Notes{false});
}

// Hashing cached files is bound by memory and cores, not by one disk head: the files are checked on several
// threads. They are started in list order; the cancel flag is looked at before each start, so on a cancel
// the files already started finish and no other starts. Each finished file adds one to the count that the
// game state shows, in order, under one lock. A check that throws stops the others from starting files,
// and once every thread has ended the first such exception goes on to the caller.
class ParallelValidation {
 public:
  using Check = Verdict (*)(const std::string& game_dir, const FileSpec&, std::vector<unsigned char>& buffer);

  ParallelValidation(const std::string& game_dir, const std::vector<FileSpec>& files,
                     core::GameStateManager& manager, const std::atomic<bool>& cancel,
                     Check check = check_file)
      : verdicts(files.size(), Verdict::Skipped),
        game_dir_(game_dir),
        files_(files),
        manager_(manager),
        cancel_(cancel),
        check_(check) {}

  void run(unsigned threads) {
    TaskGroup group;
    std::vector<TaskHandle<void>> helpers;
    for (unsigned i = 1; i < threads; ++i) {
      auto helper = group.spawn([this] { work(); });
      if (!helper) break;  // fewer threads only make it slower
      helpers.push_back(std::move(helper).value());
    }
    std::exception_ptr failure;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    for (auto& h : helpers) {
      auto ended = h.join();
      if (!ended && !failure) failure = ended.error().exception;
    }
    if (failure) std::rethrow_exception(failure);
  }

  std::uint64_t visited = 0;
  std::uint64_t invalid = 0, missing = 0;
  std::int32_t valid = 0, skipped = 0;
  bool cancelled = false;
  std::vector<Verdict> verdicts;  // by position in the list; Skipped for a file not reached

 private:
  // The next file to start, or none when the list is done, the run was cancelled or a check failed.
  std::optional<std::size_t> take() {
    std::lock_guard lock(take_mu_);
    if (cancelled || failed_ || next_ >= files_.size()) return std::nullopt;
    if (cancel_.load()) {
      cancelled = true;
      return std::nullopt;
    }
    return next_++;
  }

  void work() {
    try {
      check_files();
    } catch (...) {
      std::lock_guard lock(take_mu_);
      failed_ = true;
      throw;
    }
  }

  void check_files() {
    std::vector<unsigned char> buffer(kHashBuffer);
    while (auto i = take()) {
      Verdict v = check_(game_dir_, files_[*i], buffer);
      std::lock_guard lock(progress_mu_);
      verdicts[*i] = v;
      switch (v) {
        case Verdict::Valid:
          ++valid;
          break;
        case Verdict::Invalid:
          ++invalid;
          break;
        case Verdict::Missing:
          ++missing;
          break;
        case Verdict::Skipped:
          ++skipped;
          break;
      }
      ++visited;
      manager_.set_state(validating(visited, files_.size()));
    }
  }

  const std::string& game_dir_;
  const std::vector<FileSpec>& files_;
  core::GameStateManager& manager_;
  const std::atomic<bool>& cancel_;
  const Check check_;
  std::mutex take_mu_;
  std::size_t next_ = 0;
  bool failed_ = false;
  std::mutex progress_mu_;
};

// The --patch-workers override when given (capped at the cores), else every core: validation is a short
// burst of hashing that the player waits for.
unsigned validation_threads(std::size_t files, std::optional<std::uint64_t> asked) {
  unsigned cores = available_cores();
  std::uint64_t n = asked ? std::min<std::uint64_t>(*asked, cores) : cores;
  return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, files)));
}

}  // namespace

ValidationResult validate_files_with_hash(const std::string& game_dir, const std::vector<FileSpec>& files,
                                          core::GameStateManager& manager, const std::atomic<bool>& cancel,
                                          std::optional<std::uint64_t> patch_workers) {
  auto start = std::chrono::steady_clock::now();
  log::info(log::kValidation, "Validating files with xxh3 hash at path {}", game_dir);
  manager.set_state(validating(0, files.size()));

  ParallelValidation v(game_dir, files, manager, cancel);
  v.run(validation_threads(files.size(), patch_workers));
  ValidationResult result{v.invalid, v.missing, v.cancelled};
  if (v.cancelled) {
    log::info(log::kValidation, "Validation cancelled after {} files", v.visited);
    return result;
  }

  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string rule(40, '=');
  log::info(log::kValidation, "{}", rule);
  log::info(log::kValidation, "VALIDATION SUMMARY (xxh3)");
  log::info(log::kValidation, "  Total files: {}", v.visited);
  log::info(log::kValidation, "  Valid: {}", v.valid);
  log::info(log::kValidation, "  Invalid: {}", v.invalid);
  log::info(log::kValidation, "  Missing: {}", v.missing);
  log::info(log::kValidation, "  Skipped (no hash): {}", v.skipped);
  log::info(log::kValidation, "  Time elapsed: {:.2f}s", secs);
  if (v.valid > 0) log::info(log::kValidation, "  Average: {:.3f}s per file", secs / v.valid);
  log::info(log::kValidation, "{}", rule);
  return result;
}

FinishedFiles find_finished_files(const std::string& game_dir, const std::vector<FileSpec>& new_files,
                                  const std::vector<FileSpec>& previous_files,
                                  core::GameStateManager& manager, const std::atomic<bool>& cancel,
                                  std::optional<std::uint64_t> patch_workers) {
  // A file the previous manifest already gives the same hash is judged by the usual checks; only the files
  // a run rewrites can be found half done.
  std::unordered_map<std::string_view, std::string_view> previous_hash;
  for (const auto& f : previous_files) previous_hash[f.path] = f.file_hash;  // the last occurrence counts
  std::vector<FileSpec> candidates;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < new_files.size(); ++i) {
    const FileSpec& f = new_files[i];
    if (f.file_hash.empty()) continue;  // nothing can tell such a file is finished
    auto prev = previous_hash.find(f.path);
    if (prev != previous_hash.end() && prev->second == f.file_hash) continue;
    candidates.push_back(f);
    positions.push_back(i);
  }
  FinishedFiles out;
  if (candidates.empty()) return out;
  log::info(log::kValidation, "Looking for files an unfinished run already put in place ({} candidates)",
            candidates.size());
  manager.set_state(validating(0, candidates.size()));
  ParallelValidation v(game_dir, candidates, manager, cancel, check_in_place);
  v.run(validation_threads(candidates.size(), patch_workers));
  out.cancelled = v.cancelled;
  for (std::size_t k = 0; k < candidates.size(); ++k)
    if (v.verdicts[k] == Verdict::Valid) out.indices.push_back(positions[k]);
  log::info(log::kValidation, "{} file(s) already hold the new version", out.indices.size());
  return out;
}

}  // namespace dhv::patch
