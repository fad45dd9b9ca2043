// The order in which the assembly stage hands out files: largest first among those whose bundles are all on
// disk, so that no worker sits waiting for one file while another could be built.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "patch/planning.hpp"

namespace dhv::patch {

// Not thread-safe: the stage keeps it under its queue lock.
class FileSchedule {
 public:
  explicit FileSchedule(const BundleAnalysis& analysis);

  // Takes newly announced bundles into account; an id is expected at most once over the schedule's life.
  void announce(const std::vector<std::string>& ids);
  // The largest file not yet handed out whose bundles are all announced, as a position in files_to_process.
  std::optional<std::size_t> take_ready();
  // The file that would be handed out first once its bundles are there.
  std::optional<std::size_t> first_waiting() const;
  bool all_taken() const { return remaining_ == 0; }

  // How many announcements the schedule has seen (the caller fetches those after it).
  std::size_t announcements_seen = 0;

 private:
  std::vector<std::size_t> order_;                                   // rank -> position in files_to_process
  std::vector<std::size_t> missing_;                                 // rank -> bundles not yet announced
  std::vector<bool> taken_;                                          // rank -> handed out
  std::set<std::size_t> ready_;                                      // ranks not taken with nothing missing
  std::unordered_map<std::string, std::vector<std::size_t>> users_;  // bundle -> ranks of files needing it
  std::size_t first_untaken_ = 0;
  std::size_t remaining_ = 0;
};

}  // namespace dhv::patch
