/*
 * Ranks the files by size once, then counts down the bundles each still lacks. announce moves a
 * rank into ready_ when its count reaches zero, and take_ready hands out the lowest rank there, so
 * the set's order alone gives largest first.
 */
#include "patch/assembly_schedule.hpp"

#include <algorithm>
#include <numeric>

namespace dhv::patch {

FileSchedule::FileSchedule(const BundleAnalysis& analysis) {
  const auto& files = analysis.files_to_process;
  order_.resize(files.size());
  std::iota(order_.begin(), order_.end(), 0);
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].total_size > files[b].total_size; });
  missing_.assign(files.size(), 0);
  taken_.assign(files.size(), false);
  remaining_ = files.size();
  for (std::size_t rank = 0; rank < order_.size(); ++rank) {
    const auto& file = files[order_[rank]];
    if (auto it = analysis.file_bundles.find(file.index); it != analysis.file_bundles.end()) {
      missing_[rank] = it->second.size();
      for (const auto& id : it->second) users_[id].push_back(rank);
    }
    // No announcement will ever reach a file that needs no bundles, so it must become ready here.
    if (missing_[rank] == 0) ready_.insert(rank);
  }
}

void FileSchedule::announce(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto users = users_.find(id);
    if (users == users_.end()) continue;
    for (std::size_t rank : users->second) {
      // The check for zero keeps a repeated id from wrapping the unsigned count.
      if (missing_[rank] > 0 && --missing_[rank] == 0 && !taken_[rank]) ready_.insert(rank);
    }
  }
}

std::optional<std::size_t> FileSchedule::take_ready() {
  if (ready_.empty()) return std::nullopt;
  std::size_t rank = *ready_.begin();
  ready_.erase(ready_.begin());
  taken_[rank] = true;
  --remaining_;
  while (first_untaken_ < taken_.size() && taken_[first_untaken_]) ++first_untaken_;
  return order_[rank];
}

// Does not consult ready_, so the file it names is sure to be blocked only after take_ready has
// returned nothing.
std::optional<std::size_t> FileSchedule::first_waiting() const {
  if (first_untaken_ >= order_.size()) return std::nullopt;
  return order_[first_untaken_];
}

}  // namespace dhv::patch
