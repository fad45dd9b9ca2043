#include "platform/crc64.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dhv {

namespace {

// The Jones polynomial without its x^64 term; bit-reversed for the reflected algorithm.
constexpr std::uint64_t kPoly = 0xad93d23594c935a9ull;
constexpr std::uint64_t kPolyReflected = 0x95ac9329ac4bc9b5ull;

using Tables = std::array<std::array<std::uint64_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t crc = i;
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ kPolyReflected : crc >> 1;
    t[0][i] = crc;
  }
  for (int k = 1; k < 8; ++k) {
    for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}

constexpr Tables kTables = make_tables();

// Slicing-by-8: eight table look-ups per 8-byte word (the word is read little-endian).
std::uint64_t crc64_sliced(std::uint64_t crc, const unsigned char* p, std::size_t size) {
  const auto& t = kTables;
  while (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    crc ^= word;
    crc = t[7][crc & 0xff] ^ t[6][(crc >> 8) & 0xff] ^ t[5][(crc >> 16) & 0xff] ^ t[4][(crc >> 24) & 0xff] ^
          t[3][(crc >> 32) & 0xff] ^ t[2][(crc >> 40) & 0xff] ^ t[1][(crc >> 48) & 0xff] ^ t[0][crc >> 56];
    p += 8;
    size -= 8;
  }
  while (size--) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)

// Carry-less multiply folding. In the reflected order bit i of a 64-bit value is the coefficient of x^(63-i),
// and the product of two such values carries one extra factor x. A 128-bit block X = H*x^64 + L moved D bits
// further along the message is H*x^(D+64) + L*x^D, congruent modulo P to H*(x^(D+63) mod P)*x +
// L*(x^(D-1) mod P)*x: two carry-less products with constants computed here, each under 128 bits.
constexpr std::uint64_t reflect(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}

// x^n mod P in the reflected order.
constexpr std::uint64_t xpow_mod(unsigned n) {
  std::uint64_t r = 1;  // normal order: bit j is the coefficient of x^j
  for (unsigned i = 0; i < n; ++i) r = (r & (1ull << 63)) ? (r << 1) ^ kPoly : r << 1;
  return reflect(r);
}

struct FoldConstants {
  std::uint64_t high, low;  // for H and for L
};

constexpr FoldConstants fold_by(unsigned bits) {
  return {xpow_mod(bits + 63), xpow_mod(bits - 1)};
}

constexpr unsigned kLanes = 8;  // 128 bytes in flight hide the multiplier's latency
constexpr FoldConstants kFoldLanes = fold_by(128 * kLanes);
constexpr FoldConstants kFold128 = fold_by(128);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x00);  // H * constant for H
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x11);  // L * constant for L
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

__attribute__((target("pclmul,sse2"))) std::uint64_t crc64_clmul(std::uint64_t crc, const unsigned char* p,
                                                                 std::size_t size) {
  constexpr std::size_t kBlock = 16 * kLanes;
  auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i x[kLanes];
  for (unsigned i = 0; i < kLanes; ++i) x[i] = load(p + 16 * i);
  // The running CRC joins the first eight message bytes, as in the table-driven form.
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi64_si128(static_cast<long long>(crc)));
  p += kBlock;
  size -= kBlock;

  const __m128i k_lanes =
      _mm_set_epi64x(static_cast<long long>(kFoldLanes.low), static_cast<long long>(kFoldLanes.high));
  while (size >= kBlock) {
    for (unsigned i = 0; i < kLanes; ++i) x[i] = fold(x[i], k_lanes, load(p + 16 * i));
    p += kBlock;
    size -= kBlock;
  }
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128.low), static_cast<long long>(kFold128.high));
  __m128i acc = x[0];
  for (unsigned i = 1; i < kLanes; ++i) acc = fold(acc, k128, x[i]);
  while (size >= 16) {
    acc = fold(acc, k128, load(p));
    p += 16;
    size -= 16;
  }
  // What is left is the accumulator's 16 bytes followed by the tail: finish both with the tables.
  unsigned char rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), acc);
  return crc64_sliced(crc64_sliced(0, rest, 16), p, size);
}

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return yes;
}

#endif

}  // namespace

std::uint64_t crc64_update(std::uint64_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (size >= 256 && have_clmul()) return crc64_clmul(crc, p, size);
#endif
  return crc64_sliced(crc, p, size);
}

std::string crc64_hex(std::uint64_t crc) {
  return fmt::format("{:x}", crc);
}

}  // namespace dhv
