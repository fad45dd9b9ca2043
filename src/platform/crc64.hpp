// CRC-64/REDIS (Jones polynomial, reflected, init 0, no final XOR): the checksum that names bundles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dhv {

// Continues a CRC over more bytes; start with 0.
std::uint64_t crc64_update(std::uint64_t crc, const void* data, std::size_t size);
inline std::uint64_t crc64(std::string_view bytes) {
  return crc64_update(0, bytes.data(), bytes.size());
}

// Lower-case hexadecimal without leading zeros ("0" for zero): the bundle-id text.
std::string crc64_hex(std::uint64_t crc);

}  // namespace dhv
