#include "patch/assembly.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "patch/assembly_pieces.hpp"
#include "patch/assembly_schedule.hpp"
#include "patch/assembly_sources.hpp"
#include "patch/remediation.hpp"
#include "patch/validation.hpp"
#include "patch/worker_join.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/huge_pages.hpp"
#include "platform/log.hpp"

namespace dhv::patch {

using core::from_io;
using core::IoOperation;
using core::PatchError;
using Clock = std::chrono::steady_clock;

namespace {

// A file written by several workers at once.
struct FileJob {
  const AnalyzedFileInfo* file = nullptr;
  std::vector<std::string> bundles;
  std::vector<AssemblyChunk> pieces;        // in file order, none overlapping
  std::vector<std::size_t> segment_starts;  // piece index of each segment's first piece, then pieces.size()
  std::string tmp;
  UniqueFd fd;  // shared by the writers; closed by the one that finishes the file
  // Taken around each write. The file system lets one writer into a file at a time anyway, and its waiters
  // spin on the CPU for as long as the writer copies; here they sleep.
  std::mutex write_mu;
  Clock::time_point start;
  std::size_t next_segment = 1;  // the next one to hand out, under AssemblyShared::queue_mu
  std::size_t writers = 0;       // workers on one of its segments, under AssemblyShared::queue_mu
  std::atomic<std::size_t> locals{0}, bundle_pieces{0};

  std::mutex mu;  // guards the hash
  std::condition_variable turn;
  std::size_t hashed = 0;  // segments fed to the hash so far, in order
  bool abandoned = false;  // a segment's worker left without hashing it: no later segment gets its turn
  std::optional<FileHasher> hasher;

  std::size_t segments() const { return segment_starts.size() - 1; }
};

// What the stage shares with its workers.
struct AssemblyShared {
  const BundleAnalysis& analysis;
  std::string game_dir;
  std::string bundle_dir;
  PipelineState& state;
  AssemblyCounters counters;
  std::size_t total_files = 0;

  unsigned workers = 1;

  // Hand-out state, under queue_mu: the files not yet handed out, and the files being written by several
  // workers whose segments are not all handed out yet (served first, so files in flight finish first).
  std::mutex queue_mu;
  FileSchedule schedule;
  std::deque<std::shared_ptr<FileJob>> jobs;

  std::mutex refs_mu;
  std::unordered_map<std::string, std::uint64_t> bundle_refs;

  // When given, a file that fails its hash after being built with local chunks is not an error: its manifest
  // index is added here, its target and bundles are left as they are, and it is not counted as assembled.
  std::vector<std::size_t>* set_aside = nullptr;
  std::mutex set_aside_mu;

  // The first corrupt-data failure of any worker. Such a failure deletes bundles that other workers may still
  // be about to open; their not-found errors are consequences, so this one is what the stage reports.
  std::mutex corrupt_mu;
  std::optional<core::PatchError> corrupt_error;
};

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
  explicit BufferedFile(UniqueFd fd) : fd_(std::move(fd)) { buf_.reserve(kBuffer); }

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
    return ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) >= 0;
  }
  bool close() {
    bool ok = flush();
    int saved = errno;
    if (fd_.close() != 0 && ok) return false;
    errno = saved;
    return ok;
  }

 private:
  // False with errno set, as the callers read it.
  bool write_all(const unsigned char* p, std::size_t n) {
    auto w = dhv::write_all(fd_.get(), p, n);
    if (!w) errno = w.error().os_code;
    return w.ok();
  }
  UniqueFd fd_;
  std::vector<unsigned char> buf_;
};

// What one worker keeps for its whole life.
struct WorkerScratch {
  ReaderCache readers;
  std::vector<unsigned char> read_buffer;  // local pieces
  std::vector<unsigned char> window;       // compressed bytes of bundle pieces
  std::vector<unsigned char> decoded;      // bundle pieces
  std::vector<unsigned char> segment;      // one segment of a shared file
  std::unordered_set<std::string> created_dirs;
};

// Creates the target's parent directory (once per worker) and the empty temporary file of the target's
// length; the open descriptor.
Result<UniqueFd, PatchError> prepare_target(const AnalyzedFileInfo& file, const std::string& tmp,
                                            WorkerScratch& s) {
  std::string parent = std::filesystem::path(file.full_path).parent_path().string();
  if (!parent.empty() && !s.created_dirs.count(parent)) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err(from_io(parent, IoOperation::CreateDirectory, ec));
    s.created_dirs.insert(parent);
  }
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return err(from_io(tmp, IoOperation::CreateFile, IoError::last()));
  if (file.total_size > static_cast<std::uint64_t>(INT64_MAX) ||
      ::ftruncate(fd.get(), static_cast<off_t>(file.total_size)) != 0) {
    if (file.total_size > static_cast<std::uint64_t>(INT64_MAX)) errno = EFBIG;
    return err(from_io(tmp, IoOperation::WriteTo, IoError::last()));
  }
  return fd;
}

// After the last byte is written: checks the hash (`got`, none when the file has no hash), moves the
// temporary file into place, releases the bundles no other file needs and counts the file. False when the
// file was set aside to be built from bundles alone (`locals` pieces were copied, `written` bytes counted).
Result<bool, PatchError> finish_file(std::size_t worker, AssemblyShared& sh, const AnalyzedFileInfo& file,
                                     const std::vector<std::string>& bundles, const std::string& tmp,
                                     const std::optional<std::string>& got, ReaderCache& readers,
                                     std::size_t locals, std::uint64_t written) {
  PipelineState& state = sh.state;
  if (got && *got != file.file_hash) {
    ::unlink(tmp.c_str());
    if (locals > 0 && sh.set_aside) {
      // A copied piece may be what is wrong: the file gets another go from bundles alone, and neither its
      // bundles nor the files it copied from are blamed yet.
      log::warn(log::kManifest,
                "Assembled file hash mismatch for {} (expected {}, got {}) with {} local chunks; it will be "
                "rebuilt from bundles",
                file.path, file.file_hash, *got, locals);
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
      discard_bundle(state, sh.bundle_dir, id, sh.analysis);
    }
    return err(PatchError::corrupt(fmt::format("Assembled file hash mismatch for {} (expected {}, got {})",
                                               file.path, file.file_hash, *got)));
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
    for (const auto& id : released) {
      discard_bundle(state, sh.bundle_dir, id, sh.analysis);
      log::debug(log::kManifest, "[Worker {}] Deleted bundle {} (last file completed)", worker, short_id(id));
    }
  }

  sh.counters.bytes_processed.fetch_add(file.total_size);
  std::uint64_t c = sh.counters.files_assembled.fetch_add(1) + 1;
  log::debug(log::kManifest, "[Worker {}] Assembled {} ({}/{} files)", worker, file.path, c, sh.total_files);
  return true;
}

// One worker writes the whole file, in piece order, through an 8 KiB buffer. Whether the file was moved into
// place (see finish_file).
Result<bool, PatchError> build_one_file(std::size_t worker, AssemblyShared& sh, const AnalyzedFileInfo& file,
                                        const std::vector<std::string>& bundles,
                                        const std::vector<AssemblyChunk>& pieces, WorkerScratch& s) {
  PipelineState& state = sh.state;
  const std::string tmp = temporary_path(file.full_path);
  auto fd = prepare_target(file, tmp, s);
  if (!fd) return err(std::move(fd.error()));
  BufferedFile out(std::move(fd).value());
  auto write_error = [&] { return err(from_io(tmp, IoOperation::WriteTo, IoError::last())); };

  std::optional<FileHasher> hasher;
  if (!file.file_hash.empty()) hasher.emplace();

  auto start = Clock::now();
  std::size_t locals = 0, bundle_pieces = 0;
  std::uint64_t end_pos = 0;
  bool first = true;
  for (const auto& piece : pieces) {
    if (state.cancel().load()) return err(PatchError::cancelled());
    std::span<const unsigned char> bytes;
    if (const auto* lp = std::get_if<LocalPiece>(&piece)) {
      auto r = read_local_piece(s.readers, s.read_buffer, sh.game_dir, *lp);
      if (!r) return err(std::move(r.error()));
      bytes = *r;
      ++locals;
    } else {
      auto r = read_bundle_piece(state, sh.bundle_dir, std::get<BundlePiece>(piece), s.window, s.decoded);
      if (!r) return err(std::move(r.error()));
      bytes = *r;
      ++bundle_pieces;
    }
    const std::uint64_t offset = offset_of(piece);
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
  std::optional<std::string> got;
  if (hasher) got = hasher->hex();
  std::uint64_t written = 0;
  for (const auto& piece : pieces) written += length_of(piece);
  return finish_file(worker, sh, file, bundles, tmp, got, s.readers, locals, written);
}

// Starts a file that several workers write: its temporary file, and its segments offered to every worker.
Result<std::shared_ptr<FileJob>, PatchError> start_job(AssemblyShared& sh, const AnalyzedFileInfo& file,
                                                       std::vector<std::string> bundles,
                                                       std::vector<AssemblyChunk> pieces,
                                                       std::vector<std::size_t> segments, WorkerScratch& s) {
  auto job = std::make_shared<FileJob>();
  job->file = &file;
  job->bundles = std::move(bundles);
  job->pieces = std::move(pieces);
  job->segment_starts = std::move(segments);
  job->tmp = temporary_path(file.full_path);
  job->start = Clock::now();
  if (!file.file_hash.empty()) job->hasher.emplace();
  auto fd = prepare_target(file, job->tmp, s);
  if (!fd) return err(std::move(fd.error()));
  job->fd = std::move(fd).value();
  std::lock_guard lock(sh.queue_mu);
  job->writers = 1;  // the caller, on the first segment
  sh.jobs.push_back(job);
  return job;
}

// Waits until segment k is next to be hashed. Gives up when the run is cancelled or an earlier segment's
// worker left without hashing it (its failure is what the stage reports), so no worker waits for a turn
// that never comes.
Result<void, PatchError> wait_for_turn(FileJob& job, std::size_t k, const std::atomic<bool>& cancel,
                                       std::unique_lock<std::mutex>& lock) {
  while (job.hashed != k) {
    if (job.abandoned || cancel.load()) return err(PatchError::cancelled());
    job.turn.wait_for(lock, std::chrono::milliseconds(100));
  }
  return {};
}

// Marks the file's remaining segments as never to be hashed and wakes their waiters.
void abandon_job(FileJob& job) {
  {
    std::lock_guard lock(job.mu);
    job.abandoned = true;
  }
  job.turn.notify_all();
}

Result<bool, PatchError> write_segment_body(std::size_t worker, AssemblyShared& sh, FileJob& job,
                                            std::size_t k, WorkerScratch& s);

// Writes segment k of a shared file at its offsets, then feeds it to the file's hash once every earlier
// segment has been; true when this was the file's last segment and the file is now in place.
Result<bool, PatchError> write_segment(std::size_t worker, AssemblyShared& sh, FileJob& job, std::size_t k,
                                       WorkerScratch& s) {
  auto r = write_segment_body(worker, sh, job, k, s);
  if (!r) abandon_job(job);
  return r;
}

Result<bool, PatchError> write_segment_body(std::size_t worker, AssemblyShared& sh, FileJob& job,
                                            std::size_t k, WorkerScratch& s) {
  PipelineState& state = sh.state;
  // Room for the whole segment (and the byte that tells a piece's overrun) at once, so the buffer is taken
  // once and reused for every later segment instead of growing piece by piece into fresh memory. Lengths
  // come from the manifest: beyond twice the usual segment, room grows only as output appears.
  std::uint64_t segment_bytes = 1;
  for (std::size_t i = job.segment_starts[k]; i < job.segment_starts[k + 1]; ++i)
    segment_bytes += length_of(job.pieces[i]);
  reserve_buffer(s.segment, static_cast<std::size_t>(std::min(segment_bytes, 2 * kSegmentBytes)));
  std::size_t at = 0;
  for (std::size_t i = job.segment_starts[k]; i < job.segment_starts[k + 1]; ++i) {
    if (state.cancel().load()) return err(PatchError::cancelled());
    const AssemblyChunk& piece = job.pieces[i];
    std::span<const unsigned char> bytes;
    if (const auto* lp = std::get_if<LocalPiece>(&piece)) {
      auto r = read_local_piece(s.readers, s.segment, sh.game_dir, *lp, at);
      if (!r) return err(std::move(r.error()));
      bytes = *r;
      job.locals.fetch_add(1);
    } else {
      auto r = read_bundle_piece(state, sh.bundle_dir, std::get<BundlePiece>(piece), s.window, s.segment, at);
      if (!r) return err(std::move(r.error()));
      bytes = *r;
      job.bundle_pieces.fetch_add(1);
    }
    std::optional<IoError> failed;
    {
      std::lock_guard write_lock(job.write_mu);
      auto w = pwrite_all(job.fd.get(), bytes.data(), bytes.size(), offset_of(piece));
      if (!w) failed = std::move(w.error());
    }
    if (failed) return err(from_io(job.tmp, IoOperation::WriteTo, std::move(*failed)));
    at += bytes.size();
    sh.counters.bytes_assembled.fetch_add(bytes.size());
  }

  std::unique_lock lock(job.mu);
  if (auto turn = wait_for_turn(job, k, state.cancel(), lock); !turn) return err(std::move(turn.error()));
  if (job.hasher) job.hasher->update(s.segment.data(), at);
  job.hashed = k + 1;
  const bool last = job.hashed == job.segments();
  lock.unlock();
  job.turn.notify_all();
  if (!last) return false;

  log::debug(log::kManifest, "[Worker {}] {} chunks assembled ({} local + {} bundle) in {:.2f}s", worker,
             job.pieces.size(), job.locals.load(), job.bundle_pieces.load(), seconds_since(job.start));
  auto flush_start = Clock::now();
  if (job.fd.close() != 0) return err(from_io(job.tmp, IoOperation::WriteTo, IoError::last()));
  log::debug(log::kManifest, "[Worker {}] Flush took {:.2f}s for {}", worker, seconds_since(flush_start),
             job.file->path);
  std::optional<std::string> got;
  if (job.hasher) got = job.hasher->hex();
  std::uint64_t written = 0;
  for (const auto& piece : job.pieces) written += length_of(piece);
  return finish_file(worker, sh, *job.file, job.bundles, job.tmp, got, s.readers, job.locals.load(), written);
}

// Workers on one shared file at a time before another file is started: the file system lets one writer into
// a file at a time, so more would mostly wait for each other while the writes of other files could go on.
constexpr std::size_t kWritersPerFile = 2;

// What a worker does next: a segment of a file in flight that has room for another writer, else a file
// whose bundles are all there, else a segment of a busy file in flight, else (waiting for announcements while
// there is none of these) nothing, once the queue is drained.
struct Work {
  std::optional<std::size_t> file;  // position in files_to_process
  std::shared_ptr<FileJob> job;
  std::size_t segment = 0;
};

Result<Work, PatchError> next_work(std::size_t worker, AssemblyShared& sh) {
  bool waited = false;
  std::vector<std::string> fresh;
  for (;;) {
    std::size_t seen = 0;
    std::optional<std::size_t> waiting_for;
    {
      std::lock_guard lock(sh.queue_mu);
      // The least busy file in flight; the oldest among equals, so files in flight finish first.
      auto least_busy = std::min_element(sh.jobs.begin(), sh.jobs.end(), [](const auto& a, const auto& b) {
        return a->writers < b->writers;
      });
      auto segment_of = [&](std::deque<std::shared_ptr<FileJob>>::iterator it) {
        Work w{std::nullopt, *it, 0};
        w.segment = w.job->next_segment++;
        ++w.job->writers;
        if (w.job->next_segment >= w.job->segments()) sh.jobs.erase(it);
        return w;
      };
      if (least_busy != sh.jobs.end() && (*least_busy)->writers < kWritersPerFile)
        return segment_of(least_busy);
      fresh.clear();
      sh.schedule.announcements_seen = sh.state.announced_since(sh.schedule.announcements_seen, fresh);
      sh.schedule.announce(fresh);
      if (auto pos = sh.schedule.take_ready()) {
        if (waited)
          log::info(log::kManifest, "[Worker {}] All bundles ready, proceeding with {}", worker,
                    sh.analysis.files_to_process[*pos].path);
        return Work{pos, nullptr, 0};
      }
      if (least_busy != sh.jobs.end()) return segment_of(least_busy);
      if (sh.schedule.all_taken()) return Work{};
      seen = sh.schedule.announcements_seen;
      if (!waited) waiting_for = sh.schedule.first_waiting();
    }
    if (!waited) {
      waited = true;
      if (waiting_for) {
        const AnalyzedFileInfo& file = sh.analysis.files_to_process[*waiting_for];
        std::string list;
        std::size_t missing = 0;
        if (auto it = sh.analysis.file_bundles.find(file.index); it != sh.analysis.file_bundles.end()) {
          for (const auto& id : it->second) {
            if (sh.state.is_available(id)) continue;
            list += fmt::format("{}\"{}\"", missing++ ? ", " : "", short_id(id));
          }
        }
        log::info(log::kManifest, "[Worker {}] Waiting for {} bundles for {}: [{}]", worker, missing,
                  file.path, list);
      }
    }
    if (auto r = sh.state.wait_for_announcement(seen); !r) return err(std::move(r.error()));
  }
}

// A worker is done with its segment of a shared file.
void leave_job(AssemblyShared& sh, FileJob& job) {
  std::lock_guard lock(sh.queue_mu);
  --job.writers;
}

Result<void, PatchError> run_assembly_worker(std::size_t worker, AssemblyShared& sh) {
  WorkerScratch s;
  auto start = Clock::now();
  std::uint64_t my_files = 0, my_bytes = 0;
  if (sh.state.cancel().load()) return err(PatchError::cancelled());

  for (;;) {
    auto work = next_work(worker, sh);
    if (!work) return err(std::move(work.error()));
    const AnalyzedFileInfo* finished = nullptr;
    if (work->job) {
      auto r = write_segment(worker, sh, *work->job, work->segment, s);
      leave_job(sh, *work->job);
      if (!r) return err(std::move(r.error()));
      if (*r) finished = work->job->file;
    } else if (work->file) {
      const AnalyzedFileInfo& file = sh.analysis.files_to_process[*work->file];
      std::vector<std::string> bundles;
      if (auto it = sh.analysis.file_bundles.find(file.index); it != sh.analysis.file_bundles.end()) {
        bundles = it->second;
      }
      auto pieces = pieces_of(sh.analysis, file.index);
      auto segments = sh.workers > 1 ? plan_segments(pieces, file.total_size) : std::vector<std::size_t>{};
      if (segments.empty()) {
        auto placed = build_one_file(worker, sh, file, bundles, pieces, s);
        if (!placed) return err(std::move(placed.error()));
        if (*placed) finished = &file;
      } else {
        auto job = start_job(sh, file, std::move(bundles), std::move(pieces), std::move(segments), s);
        if (!job) return err(std::move(job.error()));
        auto r = write_segment(worker, sh, **job, 0, s);
        leave_job(sh, **job);
        if (!r) return err(std::move(r.error()));
        if (*r) finished = &file;
      }
    } else {
      break;
    }
    if (finished) {
      ++my_files;
      my_bytes += finished->total_size;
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

}  // namespace

std::string temporary_path(const std::string& full_path) {
  return name_with_suffix(full_path, kTmpSuffix);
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

  AssemblyShared sh{
      analysis, game_dir, bundle_dir, state,     counters, n,  workers, {}, FileSchedule(analysis),
      {},       {},       {},         set_aside, {},       {}, {}};
  for (const auto& [id, count] : analysis.bundle_file_counts) sh.bundle_refs[id] = count;

  TaskGroup group;
  std::vector<PatchWorker> handles;
  std::optional<PatchError> start_error;
  for (unsigned i = 0; i < workers; ++i) {
    auto spawned = group.spawn([&sh, i]() -> WorkerResult {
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
