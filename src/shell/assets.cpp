/*
 * Answers requests for interface files from a sorted table. serve_asset() turns the request path
 * into a key, looks up that key and its page fallbacks with find_asset(), and unpacks the entry if
 * it is stored compressed. The content type comes from the key that matched, not from the path
 * requested.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/log.hpp"

namespace dhv::shell {
namespace {

constexpr std::string_view kTarget = "dhv::shell::assets";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The binary search needs the table sorted by path in byte order; in an unsorted one, present keys
// could be missed. lower_bound() stops at the first path not less than the key, hence the equality
// test. The result points into the table.
const AssetEntry* find_asset(std::span<const AssetEntry> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.path < k; });
  if (it == table.end() || it->path != key || it->data == nullptr) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view key) {
  // Only the text after the last dot counts, in any letter case: "/a/LOGO.PNG" gives "png".
  // Without a dot the extension is empty and the generic type is returned.
  auto dot = key.rfind('.');
  std::string ext(dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1));
  // tolower() is undefined for negative values, so bytes above 127 must pass through unsigned
  // char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/x-icon";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

std::string asset_key_from_path(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // "%2F" becomes 2 * 16 + 15 = 47, a "/". An incomplete or non-hex escape is kept as written.
    // Decoding happens once: "%2541" gives "%41".
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  // "/" becomes empty here, which serve_asset() takes as the index page; "docs/" ends as "/docs".
  if (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
  if (!decoded.empty() && decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  return decoded;
}

Result<std::string, std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return err(std::string("cannot create a Brotli decoder"));
  std::string out;
  const uint8_t* next_in = data;
  size_t avail_in = size;
  for (;;) {
    uint8_t buf[16384];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is kept before the result is examined, because the final pass can deliver bytes along
    // with success.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was given at the start, so a request for more means the stream ends early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return err(std::string("truncated Brotli stream"));
    return err(fmt::format("corrupt Brotli stream: {}",
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get()))));
  }
}

Result<ServedAsset, std::string> serve_asset(std::span<const AssetEntry> table,
                                             std::string_view request_path) {
  std::string key = asset_key_from_path(request_path);
  if (key.empty()) key = "/index.html";
  // "/about" tries "/about", "/about.html", "/about/index.html" and then "/index.html".
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    const AssetEntry* e = find_asset(table, candidate);
    if (e == nullptr) {
      log::debug(kTarget, "Asset {} not found", log::quoted(candidate));
      continue;
    }
    if (!e->brotli) {
      return ServedAsset{candidate, content_type_for(candidate),
                         std::string(reinterpret_cast<const char*>(e->data), e->size)};
    }
    auto bytes = brotli_decompress(e->data, e->size);
    // An entry that is found but cannot be unpacked ends the search; a fallback page would hide
    // the damage.
    if (!bytes) return err(fmt::format("Asset {} cannot be read: {}", candidate, bytes.error()));
    return ServedAsset{candidate, content_type_for(candidate), std::move(bytes.value())};
  }
  return err(fmt::format("Asset not found: {}", key));
}

}  // namespace dhv::shell
