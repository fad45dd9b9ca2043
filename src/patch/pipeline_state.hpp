// The hand-over between the download stage and the assembly workers of one driver run: bundles complete on
// disk, the run's cancel flag, the cache of open bundle files and the download stage's error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/errors.hpp"
#include "platform/read_only_file.hpp"
#include "platform/result.hpp"

namespace dhv::patch {

class PipelineState {
 public:
  explicit PipelineState(std::atomic<bool>& cancel) : cancel_(cancel) {}
  PipelineState(const PipelineState&) = delete;
  PipelineState& operator=(const PipelineState&) = delete;

  // Announces a bundle whose file is completely written; wakes every waiter.
  void mark_bundle_available(std::string id);
  // Says that a bundle planned to be fetched span by span was stored whole instead (the server would not
  // send spans): its pieces are read from its bundle file. Called before the bundle is announced.
  void mark_stored_whole(const std::string& id);
  bool stored_whole(const std::string& id) const;
  // Records the download stage's error (replacing an earlier one); wakes every waiter.
  void set_download_error(core::PatchError error);

  // Waits until every id is available. Gives up with OperationCancelled when the cancel flag is raised
  // (checked first), or with a copy of the download error once one is recorded. Each wait lasts at most
  // `slice`, then everything is checked afresh.
  Result<void, core::PatchError> wait_for_bundles(
      const std::vector<std::string>& ids, std::chrono::milliseconds slice = std::chrono::milliseconds(100));

  // Announced ids in announcement order: those from position `from` on are appended to `out`; the number
  // announced so far is returned.
  std::size_t announced_since(std::size_t from, std::vector<std::string>& out) const;
  // Returns once more than `seen` ids have been announced, or after at most `slice`. Gives up like
  // wait_for_bundles when nothing new has been announced: on the cancel flag first, then on the download
  // error.
  Result<void, core::PatchError> wait_for_announcement(
      std::size_t seen, std::chrono::milliseconds slice = std::chrono::milliseconds(100));

  bool is_available(const std::string& id) const;
  std::size_t available_count() const;
  std::atomic<bool>& cancel() const { return cancel_; }

  // The open bundle files of the assembly workers, shared so that each bundle is opened about once per run:
  // look-up under the read lock, insertion under the write lock.
  std::shared_ptr<const ReadOnlyFile> find_bundle_file(const std::string& id) const;
  // Returns the cached file, or opens `path` and caches it (a racing worker's file wins). At most
  // kMaxOpenBundles stay cached; beyond that an older entry is dropped and opened again when next needed.
  Result<std::shared_ptr<const ReadOnlyFile>, IoError> get_or_open_bundle(const std::string& id,
                                                                          const std::string& path);
  // Drops the cached file (workers still reading it keep it open until they let go).
  void remove_bundle_file(const std::string& id);
  std::size_t cached_bundle_files() const;

  static constexpr std::size_t kMaxOpenBundles = 256;

 private:
  // Lock order: available_mu_ before download_error_mu_, never the other way round.
  mutable std::mutex available_mu_;
  std::condition_variable bundle_ready_;
  std::unordered_set<std::string> available_bundles_;
  std::vector<std::string> announced_;            // available_bundles_ in the order they were announced
  std::unordered_set<std::string> stored_whole_;  // under available_mu_
  std::atomic<bool>& cancel_;
  mutable std::shared_mutex bundle_files_mu_;
  std::unordered_map<std::string, std::shared_ptr<const ReadOnlyFile>> bundle_files_;
  mutable std::mutex download_error_mu_;
  std::optional<core::PatchError> download_error_;
};

}  // namespace dhv::patch
