// A small gzip body that decodes to a huge one, for tests of what a client takes from a hostile server.
#pragma once

#include <cstdint>
#include <string>

namespace dhv::test {

// A valid gzip member that decodes to `mib` MiB of zero bytes, about 1 KB per MiB. Built from one deflated
// MiB repeated, so even a "1 GiB" body takes a few milliseconds and about 1 MB of memory to make.
std::string gzip_bomb(std::uint64_t mib);

}  // namespace dhv::test
