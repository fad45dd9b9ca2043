/*
 * Passes finished bundles from the side that stores them to the threads waiting for them, and
 * shares open bundle files between readers. Announcing puts an id in a set, for membership tests,
 * and in a list, whose positions let a consumer resume where it stopped; both change under one
 * mutex. Waits look for progress first, then cancellation, then the recorded error. The file cache
 * has its own lock, so opening a bundle holds up no announcement.
 */
#include "patch/pipeline_state.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace dhv::patch {

void PipelineState::mark_bundle_available(std::string id) {
  std::lock_guard lk(available_mu_);
  // Counted ahead of the insert, while `id` is still intact: with 3 bundles known, a new id logs
  // 4, a repeated one 3.
  std::size_t total = available_bundles_.size() + (available_bundles_.contains(id) ? 0 : 1);
  log::debug(log::kManifest, "Bundle ready: {} ({} total available)", std::string_view(id).substr(0, 8),
             total);
  // The set takes a copy, so `id` can still be moved into the list; a repeated id is not listed
  // twice.
  if (available_bundles_.insert(id).second) announced_.push_back(std::move(id));
  bundle_ready_.notify_all();
}

void PipelineState::mark_stored_whole(const std::string& id) {
  std::lock_guard lk(available_mu_);
  stored_whole_.insert(id);
}

bool PipelineState::stored_whole(const std::string& id) const {
  std::lock_guard lk(available_mu_);
  return stored_whole_.contains(id);
}

void PipelineState::set_download_error(core::PatchError error) {
  std::lock_guard lk(download_error_mu_);
  download_error_ = std::move(error);
  // Waiters hold available_mu_, not this lock; their waits are bounded, so a wake-up missed here costs one
  // slice.
  bundle_ready_.notify_all();
}

Result<void, core::PatchError> PipelineState::wait_for_bundles(const std::vector<std::string>& ids,
                                                               std::chrono::milliseconds slice) {
  std::unique_lock lk(available_mu_);
  for (;;) {
    bool all =
        std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return available_bundles_.contains(id); });
    // Tested before cancellation and errors, so bundles already complete are still handed out
    // after a failure. An empty `ids` succeeds at once.
    if (all) return {};
    if (cancel_.load()) return err(core::PatchError::cancelled());
    {
      std::lock_guard elk(download_error_mu_);
      if (download_error_) return err(*download_error_);
    }
    bundle_ready_.wait_for(lk, slice);
  }
}

std::size_t PipelineState::announced_since(std::size_t from, std::vector<std::string>& out) const {
  std::lock_guard lk(available_mu_);
  // With 5 ids announced, `from` = 3 appends positions 3 and 4 and returns 5, the `from` of the
  // next call.
  for (std::size_t i = from; i < announced_.size(); ++i) out.push_back(announced_[i]);
  return announced_.size();
}

Result<void, core::PatchError> PipelineState::wait_for_announcement(std::size_t seen,
                                                                    std::chrono::milliseconds slice) {
  std::unique_lock lk(available_mu_);
  if (announced_.size() > seen) return {};
  if (cancel_.load()) return err(core::PatchError::cancelled());
  {
    std::lock_guard elk(download_error_mu_);
    if (download_error_) return err(*download_error_);
  }
  // Waits once without testing again, so success may also mean a timeout or a wake-up for an
  // error; the caller has to look for new ids and call again.
  bundle_ready_.wait_for(lk, slice);
  return {};
}

bool PipelineState::is_available(const std::string& id) const {
  std::lock_guard lk(available_mu_);
  return available_bundles_.contains(id);
}

std::size_t PipelineState::available_count() const {
  std::lock_guard lk(available_mu_);
  return available_bundles_.size();
}

std::shared_ptr<const ReadOnlyFile> PipelineState::find_bundle_file(const std::string& id) const {
  std::shared_lock lk(bundle_files_mu_);
  auto it = bundle_files_.find(id);
  return it == bundle_files_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<const ReadOnlyFile>, IoError> PipelineState::get_or_open_bundle(
    const std::string& id, const std::string& path) {
  if (auto found = find_bundle_file(id)) return found;
  auto opened = ReadOnlyFile::open(path);
  if (!opened.ok()) return err(std::move(opened).error());
  auto fresh = std::make_shared<const ReadOnlyFile>(std::move(opened).value());
  std::unique_lock lk(bundle_files_mu_);
  // No lock is held while the file is opened, so another worker may have cached the same id
  // meanwhile; `fresh` is then dropped.
  if (auto it = bundle_files_.find(id); it != bundle_files_.end()) return it->second;
  // Bounded so that a game of thousands of bundles never runs out of descriptors; which entry goes matters
  // little, it is simply opened again.
  if (bundle_files_.size() >= kMaxOpenBundles) bundle_files_.erase(bundle_files_.begin());
  return bundle_files_.emplace(id, std::move(fresh)).first->second;
}

void PipelineState::remove_bundle_file(const std::string& id) {
  std::unique_lock lk(bundle_files_mu_);
  bundle_files_.erase(id);
}

std::size_t PipelineState::cached_bundle_files() const {
  std::shared_lock lk(bundle_files_mu_);
  return bundle_files_.size();
}

}  // namespace dhv::patch
