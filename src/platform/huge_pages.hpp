// Large buffers that are written soon after they are taken: huge-page advice, and growth that keeps it.
#pragma once

#include <cstddef>
#include <vector>

namespace dhv {

// Asks for huge pages for the whole 2 MiB pages inside [p, p + size) when the block is of at least 4 MiB
// (smaller ones come from the heap, which is better left alone). Fresh memory is then faulted in 2 MiB at a
// time instead of 4 KiB at a time; a block is best advised before anything is written into it.
void advise_huge_pages(const void* p, std::size_t size);

// Makes room for at least `n` bytes in `v`, keeping its contents. A new block gets half again to spare and
// the advice above before the contents move into it, so a buffer that grows step by step to many MiB moves
// and faults a few times instead of at every doubling.
void reserve_buffer(std::vector<unsigned char>& v, std::size_t n);

}  // namespace dhv
