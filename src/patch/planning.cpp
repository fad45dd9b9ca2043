#include "patch/planning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/log.hpp"
#include "platform/saturating.hpp"
#include "platform/utf8.hpp"

namespace dhv::patch {

namespace {

template <class T>
void push_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string_view short_id(std::string_view id) {
  return id.substr(0, 8);
}

// Removes the entry `name` of the folder whole, a folder with everything in it, without following a link.
void remove_whole(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (const std::string& child : entry_names(sub.get())) remove_whole(sub.get(), child);
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Builds the plan file by file, counting the chunks of each kind for the log.
struct Planner {
  BundleAnalysis& out;
  std::size_t download_chunks = 0;
  std::size_t local_chunks = 0;
  std::unordered_map<std::string_view, const FileSpec*> previous_ = {};  // by path, into the previous list

  void add_download(std::size_t index, const ChunkSpec& chunk) {
    out.download_chunks[index].push_back(chunk);
    ++download_chunks;
    std::uint64_t end = saturating_add(chunk.bundle_offset, chunk.length_in_bundle);
    auto [it, inserted] = out.required_size.try_emplace(chunk.bundle_crc, end);
    if (!inserted) it->second = std::max(it->second, end);
    push_unique(out.bundle_files[chunk.bundle_crc], index);
    push_unique(out.file_bundles[index], chunk.bundle_crc);
  }

  // A file is up to date when it is a regular file on disk and the previous manifest gave it the same hash.
  bool up_to_date(const FileSpec& file, const std::string& full_path,
                  const std::unordered_map<std::string_view, const FileSpec*>& previous) const {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full_path, ec)) return false;
    auto prev = previous.find(file.path);
    if (prev == previous.end() || prev->second->file_hash != file.file_hash) return false;
    if (file.file_hash.empty()) log::debug(log::kManifest, "SKIP (empty hash, file exists): {}", file.path);
    return true;
  }

  // Each chunk of a file to rebuild is copied from where the index finds it on disk, else fetched.
  void plan_file(std::size_t i, const FileSpec& file, std::string full_path, const ChunkIndex& chunk_index) {
    auto& locals = out.local_chunks[i];
    out.download_chunks[i];
    out.file_bundles[i];
    for (const auto& chunk : file.chunks) {
      auto hit = chunk_index.find(ChunkKey{chunk.crc, chunk.length});
      if (hit != chunk_index.end()) {
        locals.push_back(LocalChunk{chunk, hit->second.source_offset, hit->second.source_path});
        ++local_chunks;
      } else {
        add_download(i, chunk);
      }
    }
    out.files_to_process.push_back(AnalyzedFileInfo{file.path, file.file_hash, file.chunks,
                                                    std::move(full_path), i, file_total_size(file)});
  }

  void plan_files(const std::vector<FileSpec>& new_files, const std::vector<FileSpec>& previous_files,
                  const std::string& game_dir, const ChunkIndex& chunk_index) {
    previous_.reserve(previous_files.size());
    for (const auto& f : previous_files) previous_[f.path] = &f;  // the last occurrence counts
    for (std::size_t i = 0; i < new_files.size(); ++i) {
      std::string full_path = game_dir + "/" + new_files[i].path;
      if (!up_to_date(new_files[i], full_path, previous_))
        plan_file(i, new_files[i], std::move(full_path), chunk_index);
    }
  }

  // The previous manifest's entry of a rebuilt file whose old version may give the new one its kept chunks:
  // the new file is written beside the old one and replaces it only once complete, so the old one can be
  // read until then. Only for a new file with a hash, whose check catches an old version that is not what
  // the previous manifest says (it is then built from bundles alone), and only when the old file has the
  // size that manifest gives it, so that a cut-off file is never read past its end.
  const FileSpec* own_old_version(const AnalyzedFileInfo& f) const {
    if (f.file_hash.empty()) return nullptr;
    auto prev = previous_.find(f.path);
    if (prev == previous_.end()) return nullptr;
    struct stat st {};
    if (::stat(f.full_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != file_total_size(*prev->second))
      return nullptr;
    return prev->second;
  }

  // A chunk cannot be copied from another file this run rewrites, which may be replaced first: it is read
  // from the rebuilt file's own old version when that holds it, else fetched.
  void reclassify_rebuilt_sources() {
    std::unordered_set<std::string_view> rebuilt;
    for (const auto& f : out.files_to_process) rebuilt.insert(f.path);
    std::size_t reclassified = 0, from_own = 0;
    for (const auto& f : out.files_to_process) {
      auto& locals = out.local_chunks[f.index];
      const FileSpec* own = nullptr;
      std::unordered_map<ChunkKey, std::uint64_t, ChunkKeyHash> own_offsets;
      bool own_looked_up = false;
      std::vector<LocalChunk> keep;
      for (auto& lc : locals) {
        if (!rebuilt.contains(lc.source_path)) {
          keep.push_back(std::move(lc));
          continue;
        }
        if (!own_looked_up) {
          own_looked_up = true;
          if ((own = own_old_version(f)))
            for (const auto& c : own->chunks) own_offsets.try_emplace(ChunkKey{c.crc, c.length}, c.offset);
        }
        auto at = own_offsets.find(ChunkKey{lc.chunk.crc, lc.chunk.length});
        if (at != own_offsets.end()) {
          keep.push_back(LocalChunk{std::move(lc.chunk), at->second, f.path});
          ++from_own;
        } else {
          add_download(f.index, lc.chunk);
          ++reclassified;
        }
      }
      locals = std::move(keep);
    }
    local_chunks -= reclassified;
    if (reclassified > 0) {
      log::info(log::kManifest, "  Reclassified {} local chunks as downloads (source files being updated)",
                reclassified);
    }
    if (from_own > 0) {
      log::info(log::kManifest, "  {} local chunks read from the old version of the file they belong to",
                from_own);
    }
  }

  void log_counts(std::size_t new_file_count, std::chrono::steady_clock::time_point start) const {
    log::info(log::kManifest, "Analyzed {} files in {:.2f}s", new_file_count,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    log::info(log::kManifest, "  Files to process: {}", out.files_to_process.size());
    log::info(log::kManifest, "  Files up-to-date: {}", new_file_count - out.files_to_process.size());
    log::info(log::kManifest, "  Local chunks (dedup): {}", local_chunks);
    log::info(log::kManifest, "  Download chunks: {}", download_chunks);
    log::info(log::kManifest, "  Unique bundles needed: {}", out.required_size.size());
  }
};

// The size of a bundle file, when a regular file lies under the name: anything else holds no bundle.
std::uint64_t bundle_file_size(const UniqueFd& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    return static_cast<std::uint64_t>(st.st_size);
  return 0;
}

// A span file found in the bundle folder.
struct SpanEntry {
  std::string id;
  std::uint64_t file_start = 0;
  std::uint64_t size = 0;
  std::string name;
};

// The bundle id and first byte of a span file's name; none for any other name. Only the name the engine
// writes counts (no leading zeros), so that a file is always found again under the name it is looked for by.
std::optional<std::pair<std::string, std::uint64_t>> parse_span_name(std::string_view name) {
  if (!name.ends_with(kSpanSuffix)) return std::nullopt;
  name.remove_suffix(kSpanSuffix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = name.substr(dot + 1);
  std::uint64_t first = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), first);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() ||
      (digits.size() > 1 && digits[0] == '0') || digits[0] == '+')
    return std::nullopt;
  return std::make_pair(std::string(name.substr(0, dot)), first);
}

// Whatever the cache holds beyond the needed bundles is to download.
void settle_downloads(BundleAnalysis& out) {
  for (const auto& [id, size] : out.required_size) {
    if (!out.cached_bundles.contains(id)) out.bundles_to_download.insert(id);
  }
  for (const auto& [id, files] : out.bundle_files) out.bundle_file_counts[id] = files.size();
}

// The needed byte ranges of a bundle, merged where they lie closer than kSpanGap, in bundle order; none when
// the bundle is to be fetched whole: a file that takes a chunk from it has no hash, or the ranges leave
// nothing of it out.
std::vector<BundleSpan> needed_spans(
    const BundleAnalysis& out, const std::string& id,
    const std::unordered_map<std::size_t, const AnalyzedFileInfo*>& by_index) {
  std::vector<BundleSpan> ranges;
  for (std::size_t index : out.bundle_files.at(id)) {
    if (by_index.at(index)->file_hash.empty()) return {};
    for (const auto& c : out.download_chunks.at(index)) {
      if (c.bundle_crc == id && c.length_in_bundle > 0)
        ranges.push_back(BundleSpan{c.bundle_offset, saturating_add(c.bundle_offset, c.length_in_bundle), 0});
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<BundleSpan> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.start <= saturating_add(merged.back().end, kSpanGap)) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  auto extent = out.bundle_extent.find(id);
  if (merged.empty() || (merged.size() == 1 && merged[0].start == 0 &&
                         (extent == out.bundle_extent.end() || merged[0].end >= extent->second)))
    return {};
  return merged;
}

// Decides which bundles to download are fetched span by span and gives each span its file: the span file
// of an earlier run that reaches the span's first byte (the one reaching furthest), so that only the rest
// is fetched; else a new one that begins at the span. A bundle's partial file becomes its span file from
// byte 0. Span files no span takes up, and those of bundles fetched whole, are removed.
void plan_spans(BundleAnalysis& out, const std::string& bundle_dir, BundleCacheSweep& sweep) {
  std::unordered_map<std::size_t, const AnalyzedFileInfo*> by_index;
  for (const auto& f : out.files_to_process) by_index.emplace(f.index, &f);
  auto path_of = [&](std::string_view name) { return bundle_dir + "/" + std::string(name); };
  std::size_t removed = 0;
  for (const auto& id : out.bundles_to_download) {
    auto& files = sweep.span_files[id];
    std::vector<BundleSpan> spans = needed_spans(out, id, by_index);
    const std::string part = path_of(id + std::string(kPartialBundleSuffix));
    struct stat st {};
    if (!spans.empty() && ::lstat(part.c_str(), &st) == 0 && is_sole_file(st)) {
      const bool have_zero =
          std::any_of(files.begin(), files.end(), [](const auto& f) { return f.first == 0; });
      if (!have_zero && ::rename(part.c_str(), path_of(span_file_name(id, 0)).c_str()) == 0) {
        files.emplace_back(0, static_cast<std::uint64_t>(st.st_size));
      } else {
        ::unlink(part.c_str());
        ++removed;
      }
    }
    std::unordered_set<std::uint64_t> used;
    for (auto& span : spans) {
      span.file_start = span.start;
      std::optional<std::uint64_t> reach;
      for (const auto& [first, size] : files) {
        const std::uint64_t end = saturating_add(first, size);
        if (first <= span.start && end >= span.start && (!reach || end > *reach)) {
          span.file_start = first;
          reach = end;
        }
      }
      used.insert(span.file_start);
    }
    for (const auto& [first, size] : files) {
      if (used.contains(first)) continue;
      ::unlink(path_of(span_file_name(id, first)).c_str());
      ++removed;
    }
    if (!spans.empty()) out.bundle_spans.emplace(id, std::move(spans));
  }
  if (removed > 0) log::info(log::kManifest, "Removed {} span files no span of this run continues", removed);
  for (const auto& id : out.bundles_to_download)
    out.total_download_bytes = saturating_add(out.total_download_bytes, planned_download_bytes(out, id));
}

// How far the whole manifest reaches into each bundle to download.
void measure_bundles(const std::vector<FileSpec>& new_files, BundleAnalysis& out) {
  if (out.bundles_to_download.empty()) return;
  for (const auto& f : new_files) {
    for (const auto& c : f.chunks) {
      if (!out.bundles_to_download.contains(c.bundle_crc)) continue;
      std::uint64_t& extent = out.bundle_extent[c.bundle_crc];
      extent = std::max(extent, saturating_add(c.bundle_offset, c.length_in_bundle));
    }
  }
}

void log_resume_status(const BundleAnalysis& out, std::size_t stale) {
  log::info(log::kManifest, "\nResume Status:");
  log::info(log::kManifest, "  Bundles already cached: {}", out.cached_bundles.size());
  log::info(log::kManifest, "  Bundles to download: {} ({} MB)", out.bundles_to_download.size(),
            out.total_download_bytes / 1048576);
  if (stale > 0) log::info(log::kManifest, "  Stale bundles cleaned: {}", stale);
}

}  // namespace

BundleCacheSweep sweep_bundle_cache(const std::string& bundle_dir, const RequiredSizes& required_size) {
  // The folder is read and changed through a descriptor opened without following a link, so that the sweep
  // never deletes anything outside it.
  BundleCacheSweep sweep;
  std::vector<std::string> stale;                             // entry names
  std::vector<std::pair<std::string, std::string>> partials;  // (bundle id, entry name)
  std::vector<SpanEntry> spans;
  UniqueFd dir(::open(bundle_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto remove_entry = [&](const std::string& name) { ::unlinkat(dir.get(), name.c_str(), 0); };
  for (const std::string& name : entry_names(dir.get())) {
    if (first_invalid_utf8(name)) continue;
    // Bundle names are the engine's own: anything else under one (a folder, a link, a second name of a file
    // elsewhere) is replaced, never written or read through.
    std::optional<std::pair<std::string, std::uint64_t>> span = parse_span_name(name);
    if ((span || name.ends_with(kPartialBundleSuffix) || name.ends_with(".bin")) &&
        !sole_file_at(dir.get(), name)) {
      log::warn(log::kManifest, "{}/{} is not a bundle file of the patcher's own; removing it", bundle_dir,
                name);
      remove_whole(dir.get(), name);
      continue;
    }
    if (name.ends_with(kPartialBundleSuffix)) {
      partials.emplace_back(name.substr(0, name.size() - kPartialBundleSuffix.size()), name);
      continue;
    }
    if (span) {
      spans.push_back(SpanEntry{std::move(span->first), span->second, bundle_file_size(dir, name), name});
      continue;
    }
    if (!name.ends_with(".bin")) continue;
    std::string id = name.substr(0, name.size() - 4);
    auto need = required_size.find(id);
    if (need == required_size.end()) {
      stale.push_back(name);
      continue;
    }
    const std::uint64_t size = bundle_file_size(dir, name);
    if (need->second == 0 || size >= need->second) {
      sweep.cached.insert(std::move(id));
    } else {
      log::warn(log::kManifest, "Cached bundle {} is truncated ({} bytes, expected >= {}), will re-download",
                short_id(id), size, need->second);
      remove_entry(name);
    }
  }
  // A partial file is worth keeping only for a bundle that is still to be downloaded.
  for (auto& [id, name] : partials) {
    if (!required_size.contains(id) || sweep.cached.contains(id)) stale.push_back(std::move(name));
  }
  for (auto& e : spans) {
    if (!required_size.contains(e.id) || sweep.cached.contains(e.id)) {
      stale.push_back(std::move(e.name));
    } else {
      sweep.span_files[e.id].emplace_back(e.file_start, e.size);
    }
  }
  if (!stale.empty()) {
    log::info(log::kManifest, "Cleaning up {} stale bundle files from previous attempts...", stale.size());
    for (const auto& name : stale) remove_entry(name);
  }
  sweep.stale_removed = stale.size();
  return sweep;
}

BundleAnalysis analyze_bundles_with_resume(const std::vector<FileSpec>& new_files,
                                           const std::vector<FileSpec>& previous_files,
                                           const std::string& game_dir, const std::string& bundle_dir,
                                           const ChunkIndex& chunk_index) {
  log::info(log::kManifest, "\n=== Phase 1: Bundle Analysis with Resume & Cleanup ===");
  const auto start = std::chrono::steady_clock::now();
  BundleAnalysis out;
  Planner plan{out};
  plan.plan_files(new_files, previous_files, game_dir, chunk_index);
  plan.reclassify_rebuilt_sources();
  plan.log_counts(new_files.size(), start);

  // Resume: bundle files left by an earlier run are reused when long enough for this run's chunks.
  BundleCacheSweep sweep = sweep_bundle_cache(bundle_dir, out.required_size);
  out.cached_bundles = std::move(sweep.cached);
  settle_downloads(out);
  measure_bundles(new_files, out);
  plan_spans(out, bundle_dir, sweep);
  log_resume_status(out, sweep.stale_removed);
  return out;
}

}  // namespace dhv::patch

namespace dhv::patch {

std::string span_file_name(std::string_view id, std::uint64_t file_start) {
  return fmt::format("{}.{}{}", id, file_start, kSpanSuffix);
}

std::uint64_t planned_download_bytes(const BundleAnalysis& analysis, const std::string& id) {
  if (auto spans = analysis.bundle_spans.find(id); spans != analysis.bundle_spans.end()) {
    std::uint64_t total = 0;
    for (const auto& s : spans->second) total = saturating_add(total, s.end - s.start);
    return total;
  }
  auto need = analysis.required_size.find(id);
  return need == analysis.required_size.end() ? 0 : need->second;
}

Result<void, std::error_code> prepare_bundle_dir(const std::string& bundle_dir) {
  struct stat st {};
  if (::lstat(bundle_dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    log::warn(log::kManifest, "{} is not a folder; replacing it with one", bundle_dir);
    if (::unlink(bundle_dir.c_str()) != 0) return err(std::error_code(errno, std::generic_category()));
  } else if (errno != ENOENT) {
    return err(std::error_code(errno, std::generic_category()));
  }
  if (::mkdir(bundle_dir.c_str(), 0777) != 0 && errno != EEXIST)
    return err(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace dhv::patch
