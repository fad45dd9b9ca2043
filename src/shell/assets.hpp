// Serving the embedded interface: request path -> table key (with the index-page fallbacks), Brotli
// decompression of the entries stored compressed, and the content type of the file's kind.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shell/asset_table.hpp"

namespace dhv::shell {

struct ServedAsset {
  std::string key;  // the table key that answered
  std::string_view content_type;
  std::string bytes;  // the file's own bytes
};

const AssetEntry* find_asset(std::span<const AssetEntry> table, std::string_view key);
std::string_view content_type_for(std::string_view key);
// Percent-escapes decoded; a trailing "/" removed; a leading "/" ensured ("" stays "" for the index page).
std::string asset_key_from_path(std::string_view request_path);

// Tries the key, then key + ".html", key + "/index.html", and last "/index.html".
Result<ServedAsset, std::string> serve_asset(std::span<const AssetEntry> table,
                                             std::string_view request_path);

// Raw Brotli decompression of one table value.
Result<std::string, std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace dhv::shell
