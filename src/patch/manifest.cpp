/*
 * Downloads a manifest, turns it into file records and refuses one whose layout could not be
 * installed. open_manifest drives the path: fetch with retries, UTF-8 check, parse_manifest_json,
 * then check_manifest_layout, and the first stage to fail ends it with its error.
 * check_name_aliases stands outside that chain because its answer depends on the disk, so it is a
 * separate call once the game folder exists. The path and bundle id rules are applied during
 * parsing, which lets the layout check take well-formed paths for granted.
 */
#include "patch/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "patch/name_aliases.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/name_fold.hpp"
#include "platform/saturating.hpp"
#include "platform/utf8.hpp"

namespace dhv::patch {

using core::PatchError;

std::uint64_t file_total_size(const FileSpec& file) {
  std::uint64_t total = 0;
  // A wrapped sum would pass for a tiny file: lengths 2^64-1 and 2 stay at 2^64-1 here instead of
  // becoming 1.
  for (const auto& c : file.chunks) total = saturating_add(total, c.length);
  return total;
}

bool is_valid_manifest_path(std::string_view path) {
  // C file functions stop at a NUL, so a path holding one would name a different file on disk than
  // in the manifest.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    // With no further slash, find gives npos and min turns it into the path's size, so the last
    // component takes the same route as the others.
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    // The empty test also catches slashes at either end: "a/" yields "a", then an empty part
    // starting at the path's size, and is refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

bool is_valid_bundle_id(std::string_view id) {
  // An id must stay a single name, so ".." is refused anywhere in it, even inside "a..b", where a
  // manifest path would allow it.
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

bool is_temporary_name(std::string_view path) {
  return path.ends_with(kTmpSuffix);
}

Result<void, PatchError> check_manifest_layout(const std::vector<FileSpec>& files) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& f : files) {
    // The comparison is byte for byte; paths differing only in letter case pass here and are left
    // to check_name_aliases. The set holds views into `files`, which must stay unchanged
    // meanwhile.
    if (!seen.insert(f.path).second) {
      return err(PatchError::corrupt(fmt::format("Manifest lists the path {} more than once", f.path)));
    }
    // Paths that the patcher's own entries occupy: a file there would be overwritten or swept away by the
    // patcher (or break its database), and a run could never end with it in place.
    const std::string_view first = std::string_view(f.path).substr(0, f.path.find('/'));
    if (is_engine_entry(first)) {
      return err(PatchError::corrupt(
          fmt::format("Manifest path {} lies where the patcher keeps its own entry {}", f.path, first)));
    }
    if (is_temporary_name(f.path)) {
      return err(PatchError::corrupt(
          fmt::format("Manifest path {} ends in the patcher's temporary suffix {}", f.path, kTmpSuffix)));
    }
    spans.clear();
    for (const auto& c : f.chunks) {
      std::uint64_t end = 0;
      // Only the overflow matters here; the computed end is not kept or compared with a real
      // bundle's size.
      if (__builtin_add_overflow(c.bundle_offset, c.length_in_bundle, &end)) {
        return err(PatchError::corrupt(
            fmt::format("Manifest entry {} has a chunk beyond the largest bundle size", f.path)));
      }
      spans.emplace_back(c.offset, c.length);
    }
    // Sorting whole pairs puts an empty chunk before a longer one at the same offset, so (0,0) and
    // (0,5) tile correctly.
    std::sort(spans.begin(), spans.end());
    std::uint64_t expected = 0;
    for (const auto& [offset, length] : spans) {
      // `expected` is where the previous chunk ended. After (0,4) and (4,4) it is 8: a next offset
      // of 6 is an overlap, 10 a gap. Starting from 0 also refuses a file whose first chunk begins
      // later.
      if (offset != expected) {
        return err(PatchError::corrupt(
            fmt::format("Manifest entry {}: chunks {} at offset {} (expected offset {})", f.path,
                        offset < expected ? "overlap" : "leave a gap", offset, expected)));
      }
      if (__builtin_add_overflow(offset, length, &expected)) {
        return err(PatchError::corrupt(
            fmt::format("Manifest entry {} has a chunk beyond the largest file size", f.path)));
      }
    }
  }
  // A path cannot be a file and a folder of another file at once.
  for (const auto& f : files) {
    // This needs a second pass, since `seen` must hold every path first: "a/b" may be listed
    // before "a". The walk stops at the topmost folder that is also a file, and the error names
    // that one.
    std::optional<std::string_view> file_too;
    for_each_folder_of(f.path, [&](std::string_view folder) {
      if (seen.contains(folder)) file_too = folder;
      return !file_too;
    });
    if (file_too) {
      return err(PatchError::corrupt(
          fmt::format("Manifest lists {} as a file and as a folder of {}", *file_too, f.path)));
    }
  }
  return {};
}

Result<void, PatchError> check_name_aliases(const std::vector<FileSpec>& files, const std::string& game_dir) {
  std::unordered_map<std::string, const std::string*> by_folded;
  by_folded.reserve(files.size());
  for (const auto& f : files) {
    auto [it, fresh] = by_folded.emplace(fold_name(f.path), &f.path);
    // Equal folded names only make a candidate pair; the disk decides, and is asked only for such
    // pairs. On a file system that tells case apart, both paths are kept.
    if (fresh || !same_file_here(game_dir, *it->second, f.path)) continue;
    return err(PatchError::other(fmt::format(
        "The manifest's paths {} and {} name the same file in {}: its file system does not tell letter case "
        "apart, so both cannot be installed there",
        *it->second, f.path, game_dir)));
  }
  return {};
}

namespace {
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

// With the default pause of 500 ms this gives ten sleeps; a 120 ms pause sleeps 50, 50 and 20 ms.
constexpr std::chrono::milliseconds kPauseSlice{50};

Result<OpenedManifest, PatchError> open_manifest(const std::string& url, core::GameStateManager& manager,
                                                 const ManifestFetchOptions& options) {
  // Retries come on top of the first attempt: `attempt` runs from 0 to 3, and a failure at 3
  // returns the error instead of pausing again.
  constexpr int kRetries = 3;
  log::info(log::kManifest, "Opening manifest at {}", url);
  auto start = std::chrono::steady_clock::now();
  manager.set_state(core::patching_scan(core::scan::FetchingManifest{}));
  log::info(log::kManifest, "Downloading manifest...");
  auto download_start = std::chrono::steady_clock::now();

  http::Client client;
  http::Request req;
  req.url = url;
  req.connect_timeout = options.connect_timeout;
  req.low_speed = options.low_speed;
  req.ca_bundle = options.ca_bundle;
  req.max_body_bytes = options.max_body_bytes;
  req.cancel = options.cancel;
  auto cancelled = [&] { return options.cancel && options.cancel->load(); };

  std::string body;
  for (int attempt = 0;; ++attempt) {
    // A cancel raised during the pause cuts the pause short and is turned into the result here,
    // before another request starts.
    if (cancelled()) return err(PatchError::cancelled());
    auto r = client.perform(req);
    if (!r.ok()) {
      const http::Error& e = r.error();
      // A cancelled transfer also comes back as a failed request, so this test must precede the
      // network error handling, or the cancel would be retried or reported as a download failure.
      if (cancelled()) return err(PatchError::cancelled());
      // A status outside 200 to 299 is the server's answer and is not retried, even if its body
      // broke off. No response at all, or a 2xx body cut short, goes on to the retry.
      if (e.response_started && !(e.status >= 200 && e.status <= 299)) {
        return err(core::from_network(url, "download manifest", http::status_text(e.status)));
      }
      std::string chain = format_error_chain(e.chain);
      const bool reading = e.response_started;
      if (attempt >= kRetries) {
        return err(core::from_network(url,
                                      reading
                                          ? fmt::format("read manifest response after {} retries", kRetries)
                                          : fmt::format("download manifest after {} retries", kRetries),
                                      chain));
      }
      if (reading) {
        log::warn(log::kManifest, "Failed to read manifest response (attempt {}/{}): {}", attempt + 1,
                  kRetries, chain);
      } else {
        log::warn(log::kManifest, "Failed to download manifest (attempt {}/{}): {}", attempt + 1, kRetries,
                  chain);
      }
      // The pause in slices, so that a cancel is seen within one.
      for (auto left = options.retry_pause; left.count() > 0 && !cancelled(); left -= kPauseSlice)
        std::this_thread::sleep_for(std::min(left, kPauseSlice));
      continue;
    }
    if (!r->is_success()) {
      return err(core::from_network(url, "download manifest", http::status_text(r->status)));
    }
    if (auto len = r->content_length()) {
      log::info(log::kManifest, "Manifest size: {} MB (uncompressed)", *len / 1048576);
    } else {
      log::info(log::kManifest, "Manifest response is compressed; size known after decode");
    }
    body = std::move(r->body);
    break;
  }

  // Checked ahead of the parser, which would also refuse such bytes, but as corrupt JSON rather
  // than as a failure of this URL.
  if (auto bad = first_invalid_utf8(body)) {
    return err(core::from_network(url, "decode manifest as UTF-8",
                                  fmt::format("invalid utf-8 sequence from index {}", *bad)));
  }
  log::info(log::kManifest, "Downloaded manifest in {:.2f}s ({} bytes)", seconds_since(download_start),
            body.size());
  log::info(log::kManifest, "Parsing manifest JSON...");
  auto parse_start = std::chrono::steady_clock::now();
  auto files = parse_manifest_json(body);
  if (!files.ok()) return err(std::move(files).error());
  // Two entries for one path, or chunks that overlap or leave gaps, would make workers race on one temporary
  // file or build a file that never validates: refuse such a document before anything is planned.
  if (auto layout = check_manifest_layout(files.value()); !layout.ok()) return err(std::move(layout).error());
  log::info(log::kManifest, "Parsed {} file specs in {:.2f}s", files->size(), seconds_since(parse_start));
  log::info(log::kManifest, "Manifest loaded successfully in {:.2f}s total", seconds_since(start));
  // The records own their strings, so moving the body out leaves them intact.
  return OpenedManifest{std::move(files).value(), std::move(body)};
}

}  // namespace dhv::patch
