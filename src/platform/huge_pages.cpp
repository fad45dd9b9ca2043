/*
 * Aligns madvise ranges to 2 MiB and regrows byte buffers through a fresh, advised block.
 */
#include "platform/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace dhv {

void advise_huge_pages(const void* p, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < (std::size_t{4} << 20)) return;
  // The start rounds up and the end down: 5 MiB at address 3 MiB gives 4 to 8 MiB.
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void reserve_buffer(std::vector<unsigned char>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  // Half of n is added as far as max_size leaves room: 8 MiB asks for 12 MiB.
  std::size_t want = n + (n / 2 <= v.max_size() - n ? n / 2 : v.max_size() - n);
  std::vector<unsigned char> next;
  next.reserve(want);
  advise_huge_pages(next.data(), next.capacity());
  next.assign(v.begin(), v.end());
  v.swap(next);
}

}  // namespace dhv
