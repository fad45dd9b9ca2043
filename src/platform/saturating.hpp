// Sums that stop at the largest value instead of wrapping around: sizes added up from a manifest that may be
// corrupt must never come out small.
#pragma once

#include <cstdint>
#include <limits>

namespace dhv {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace dhv
