#include "patch/assembly.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <thread>
#include <unordered_set>

#include "patch/assembly_sources.hpp"
#include "patch/remediation.hpp"
#include "patch/validation.hpp"
#include "patch/workers.hpp"
#include "platform/log.hpp"

namespace dhv::patch {

using core::from_io;
using core::IoError;
using core::IoOperation;
using core::PatchError;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string short_id(const std::string& id) {
  return id.substr(0, 8);
}

// A file descriptor written through an 8 KiB buffer; a seek flushes first.
class BufferedFile {
 public:
  static constexpr std::size_t kBuffer = 8192;
  explicit BufferedFile(int fd) : fd_(fd) { buf_.reserve(kBuffer); }
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  bool write(const unsigned char* p, std::size_t n) {
    if (buf_.size() + n > kBuffer) {
      if (!flush()) return false;
      if (n >= kBuffer) return write_all(p, n);
    }
    buf_.insert(buf_.end(), p, p + n);
    return true;
  }
  bool flush() {
    if (buf_.empty()) return true;
    bool ok = write_all(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }
  bool seek(std::uint64_t offset) {
    if (!flush()) return false;
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
      errno = EINVAL;
      return false;
    }
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
  }
  bool close() {
    bool ok = flush();
    int fd = fd_;
    fd_ = -1;
    int saved = errno;
    if (::close(fd) != 0 && ok) return false;
    errno = saved;
    return ok;
  }

 private:
  bool write_all(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  int fd_;
  std::vector<unsigned char> buf_;
};

std::vector<AssemblyChunk> pieces_of(const BundleAnalysis& a, std::size_t index) {
  std::vector<AssemblyChunk> pieces;
  if (auto it = a.local_chunks.find(index); it != a.local_chunks.end()) {
    for (const auto& lc : it->second)
      pieces.emplace_back(LocalPiece{lc.source_path, lc.chunk.offset, lc.chunk.length, lc.source_offset});
  }
  if (auto it = a.download_chunks.find(index); it != a.download_chunks.end()) {
    for (const auto& c : it->second)
      pieces.emplace_back(BundlePiece{c.bundle_crc, c.offset, c.length, c.bundle_offset, c.length_in_bundle});
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const AssemblyChunk& x, const AssemblyChunk& y) {
    auto off = [](const AssemblyChunk& p) { return std::visit([](const auto& v) { return v.offset; }, p); };
    return off(x) < off(y);
  });
  return pieces;
}

// Blocks until every bundle of the list is on disk; fails on cancel or on the download stage's error.
Result<void, PatchError> wait_for_bundles(std::size_t worker, const std::vector<std::string>& bundles,
                                          const std::string& path, PipelineState& state) {
  std::vector<std::string> waiting;
  for (const auto& id : bundles)
    if (!state.is_available(id)) waiting.push_back(short_id(id));
  if (!waiting.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < waiting.size(); ++i) list += (i ? ", \"" : "\"") + waiting[i] + "\"";
    list += "]";
    log::info(log::kManifest, "[Worker {}] Waiting for {} bundles for {}: {}", worker, waiting.size(), path,
              list);
  }
  if (auto r = state.wait_for_bundles(bundles); !r) return r;
  if (!waiting.empty())
    log::info(log::kManifest, "[Worker {}] All bundles ready, proceeding with {}", worker, path);
  return {};
}

// Whether the file was moved into place: false when it was set aside to be built from bundles alone.
Result<bool, PatchError> build_one_file(std::size_t worker, AssemblyShared& sh, const AnalyzedFileInfo& file,
                                        const std::vector<std::string>& bundles, ReaderCache& readers,
                                        std::vector<unsigned char>& read_buffer,
                                        std::vector<unsigned char>& decoded,
                                        std::unordered_set<std::string>& created_dirs) {
  PipelineState& state = sh.state;
  if (!bundles.empty()) {
    if (auto r = wait_for_bundles(worker, bundles, file.path, state); !r) return err(std::move(r.error()));
  }

  // Parent directory, once per worker.
  std::string parent = std::filesystem::path(file.full_path).parent_path().string();
  if (!parent.empty() && !created_dirs.count(parent)) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(from_io(parent, IoOperation::CreateDirectory, ec));
    created_dirs.insert(parent);
  }

  const std::string tmp = file.full_path + ".dhv_tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(from_io(tmp, IoOperation::CreateFile, IoError::last()));
  BufferedFile out(fd);
  auto write_error = [&] { return err(from_io(tmp, IoOperation::WriteTo, IoError::last())); };
  if (file.total_size > static_cast<std::uint64_t>(INT64_MAX) ||
      ::ftruncate(fd, static_cast<off_t>(file.total_size)) != 0) {
    if (file.total_size > static_cast<std::uint64_t>(INT64_MAX)) errno = EFBIG;
    return write_error();
  }

  const auto pieces = pieces_of(sh.analysis, file.index);
  std::optional<FileHasher> hasher;
  if (!file.file_hash.empty()) hasher.emplace();

  auto start = Clock::now();
  std::size_t locals = 0, bundle_pieces = 0;
  std::uint64_t end_pos = 0;
  bool first = true;
  for (const auto& piece : pieces) {
    if (state.cancel().load()) return err(PatchError::cancelled());
    std::span<const unsigned char> bytes;
    std::uint64_t offset = 0;
    if (const auto* lp = std::get_if<LocalPiece>(&piece)) {
      auto r = read_local_piece(readers, read_buffer, sh.game_dir, *lp);
      if (!r) return err(std::move(r.error()));
      bytes = *r;
      offset = lp->offset;
      ++locals;
    } else {
      const auto& bp = std::get<BundlePiece>(piece);
      auto r = read_bundle_piece(state, sh.bundle_dir, bp, decoded);
      if (!r) return err(std::move(r.error()));
      bytes = *r;
      offset = bp.offset;
      ++bundle_pieces;
    }
    if ((first || offset != end_pos) && !out.seek(offset)) return write_error();
    first = false;
    if (!out.write(bytes.data(), bytes.size())) return write_error();
    if (hasher) hasher->update(bytes.data(), bytes.size());
    end_pos = offset + bytes.size();
    sh.counters.bytes_assembled.fetch_add(bytes.size());
  }
  log::debug(log::kManifest, "[Worker {}] {} chunks assembled ({} local + {} bundle) in {:.2f}s", worker,
             pieces.size(), locals, bundle_pieces, seconds_since(start));

  auto flush_start = Clock::now();
  if (!out.close()) return write_error();
  log::debug(log::kManifest, "[Worker {}] Flush took {:.2f}s for {}", worker, seconds_since(flush_start),
             file.path);

  if (hasher) {
    std::string got = hasher->hex();
    if (got != file.file_hash) {
      ::unlink(tmp.c_str());
      if (locals > 0 && sh.set_aside) {
        // A copied piece may be what is wrong: the file gets another go from bundles alone, and neither its
        // bundles nor the files it copied from are blamed yet.
        log::warn(
            log::kManifest,
            "Assembled file hash mismatch for {} (expected {}, got {}) with {} local chunks; it will be "
            "rebuilt from bundles",
            file.path, file.file_hash, got, locals);
        std::uint64_t written = 0;
        for (const auto& piece : pieces) written += std::visit([](const auto& p) { return p.length; }, piece);
        sh.counters.bytes_assembled.fetch_sub(written);
        std::lock_guard lock(sh.set_aside_mu);
        sh.set_aside->push_back(file.index);
        return false;
      }
      // Stop the others before their bundles vanish under them.
      state.cancel().store(true);
      for (const auto& id : bundles) {
        log::error(log::kManifest, "Deleting bundle {} (contributed to corrupt file {})", short_id(id),
                   file.path);
        discard_bundle(state, sh.bundle_dir, id);
      }
      return err(PatchError::corrupt(fmt::format("Assembled file hash mismatch for {} (expected {}, got {})",
                                                 file.path, file.file_hash, got)));
    }
  }

  evict_reader(readers, file.full_path);
  struct stat st {};
  if (::lstat(file.full_path.c_str(), &st) == 0) {
    if (auto r = remove_with_remediation(file.full_path); !r) return err(std::move(r.error()));
  }
  if (auto r = rename_with_remediation(tmp, file.full_path); !r) {
    ::unlink(tmp.c_str());
    return err(std::move(r.error()));
  }

  std::vector<std::string> released;
  {
    std::lock_guard lock(sh.refs_mu);
    for (const auto& id : bundles) {
      auto it = sh.bundle_refs.find(id);
      if (it == sh.bundle_refs.end()) continue;
      if (it->second > 0 && --it->second == 0) released.push_back(id);
    }
  }
  if (!released.empty()) {
    for (const auto& id : released) state.remove_mapping(id);
    for (const auto& id : released) {
      ::unlink(bundle_file_path(sh.bundle_dir, id).c_str());
      log::debug(log::kManifest, "[Worker {}] Deleted bundle {} (last file completed)", worker, short_id(id));
    }
  }
  return true;
}

}  // namespace

Result<void, PatchError> run_assembly_worker(std::size_t worker, AssemblyShared& sh) {
  ReaderCache readers;
  std::vector<unsigned char> read_buffer;
  std::vector<unsigned char> decoded;  // reused for every bundle piece
  std::unordered_set<std::string> created_dirs;
  auto start = Clock::now();
  std::uint64_t my_files = 0, my_bytes = 0;
  if (sh.state.cancel().load()) return err(PatchError::cancelled());

  for (;;) {
    std::size_t pos;
    {
      std::lock_guard lock(sh.queue_mu);
      if (sh.file_queue.empty()) break;
      pos = sh.file_queue.front();
      sh.file_queue.pop_front();
    }
    const AnalyzedFileInfo& file = sh.analysis.files_to_process[pos];
    std::vector<std::string> bundles;
    if (auto it = sh.analysis.file_bundles.find(file.index); it != sh.analysis.file_bundles.end()) {
      bundles = it->second;
    }
    auto placed = build_one_file(worker, sh, file, bundles, readers, read_buffer, decoded, created_dirs);
    if (!placed) return err(std::move(placed.error()));
    if (*placed) {
      sh.counters.bytes_processed.fetch_add(file.total_size);
      std::uint64_t c = sh.counters.files_assembled.fetch_add(1) + 1;
      ++my_files;
      my_bytes += file.total_size;
      log::debug(log::kManifest, "[Worker {}] Assembled {} ({}/{} files)", worker, file.path, c,
                 sh.total_files);
    }
    if (sh.state.cancel().load()) return err(PatchError::cancelled());
  }

  std::uint64_t done = sh.counters.files_assembled.load();
  std::uint64_t in_flight = sh.total_files > done ? sh.total_files - done : 0;
  log::info(log::kManifest,
            "[Worker {}] Queue drained after {} files ({} MB) in {:.2f}s; {} files still in flight on other "
            "workers",
            worker, my_files, my_bytes / 1048576, seconds_since(start), in_flight);
  return {};
}

Result<void, PatchError> assemble_files_pipeline(const BundleAnalysis& analysis, const std::string& game_dir,
                                                 const std::string& bundle_dir, PipelineState& state,
                                                 AssemblyCounters counters, unsigned workers,
                                                 std::vector<std::size_t>* set_aside) {
  log::info(log::kManifest, "\n=== Phase 3: File Assembly (Parallel Pipeline) ===");
  auto start = Clock::now();
  const std::size_t n = analysis.files_to_process.size();
  if (n == 0) {
    log::info(log::kManifest, "No files to assemble!");
    return {};
  }
  workers = std::max(workers, 1u);
  log::info(log::kManifest, "Starting {} assembly workers for {} files...", workers, n);

  AssemblyShared sh{analysis, game_dir, bundle_dir, state,     counters, n,  {},
                    {},       {},       {},         set_aside, {},       {}, {}};
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return analysis.files_to_process[a].total_size > analysis.files_to_process[b].total_size;
  });
  sh.file_queue.assign(order.begin(), order.end());
  for (const auto& [id, count] : analysis.bundle_file_counts) sh.bundle_refs[id] = count;

  std::vector<PatchWorker> handles;
  std::optional<PatchError> start_error;
  for (unsigned i = 0; i < workers; ++i) {
    auto spawned = PatchWorker::spawn([&sh, i]() -> WorkerResult {
      auto r = run_assembly_worker(i, sh);
      if (!r && !r.error().is_cancelled()) {
        sh.state.cancel().store(true);
        if (r.error().kind() == PatchError::Kind::CorruptData) {
          std::lock_guard lock(sh.corrupt_mu);
          if (!sh.corrupt_error) sh.corrupt_error = r.error();
        }
      }
      return r;
    });
    if (!spawned) {
      state.cancel().store(true);
      start_error =
          PatchError::other(fmt::format("Failed to start assembly worker {}: {}", i, spawned.error()));
      break;
    }
    handles.push_back(std::move(spawned.value()));
  }
  auto joined = join_patch_workers(std::move(handles), "Assembly");
  if (start_error) return err(std::move(*start_error));
  if (!joined) {
    std::lock_guard lock(sh.corrupt_mu);
    if (sh.corrupt_error) return err(*sh.corrupt_error);
    return joined;
  }
  double secs = seconds_since(start);
  std::uint64_t f = counters.files_assembled.load();
  log::info(log::kManifest, "Assembled {} files in {:.2f}s ({:.2f} files/sec)", f, secs,
            secs > 0 ? f / secs : 0.0);
  return {};
}

}  // namespace dhv::patch
