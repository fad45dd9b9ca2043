#include "support/gzip_bomb.hpp"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace dhv::test {

namespace {

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One MiB of zeros as raw deflate blocks ending in a full flush: the decoder needs nothing before it, so the
// same bytes may follow themselves any number of times.
std::string deflated_mib(const std::vector<unsigned char>& zeros) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK) throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&z, zeros.size()) + 64, '\0');
  z.next_in = const_cast<unsigned char*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<unsigned char*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FULL_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

std::string gzip_bomb(std::uint64_t mib) {
  const std::vector<unsigned char> zeros(1 << 20, 0);
  const std::string block = deflated_mib(zeros);
  const uLong mib_crc = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));

  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);  // gzip header: deflate, no name, Unix
  out.reserve(out.size() + block.size() * mib + 16);
  uLong crc = 0;
  for (std::uint64_t i = 0; i < mib; ++i) {
    out += block;
    crc = crc32_combine(crc, mib_crc, static_cast<z_off_t>(zeros.size()));
  }
  out += std::string("\x03\x00", 2);  // a final fixed-code block holding only its end marker
  put_le32(out, static_cast<std::uint32_t>(crc));
  put_le32(out, static_cast<std::uint32_t>((mib << 20) & 0xffffffffu));
  return out;
}

}  // namespace dhv::test
