// The shape of the tables generated at build time: the interface files (Brotli-compressed, but for those
// already compressed in their own format) and the application configuration files (raw), each sorted by key.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace dhv::shell {

struct AssetEntry {
  std::string_view path;  // from the site root, beginning with "/"
  const unsigned char* data;
  std::size_t size;
  bool brotli;  // false: the bytes are the file as it is
};

// Defined in generated sources.
std::span<const AssetEntry> embedded_assets();
std::span<const AssetEntry> embedded_config();
// The content-security-policy sources ("'sha256-...'", space-separated) of the inline scripts of /index.html.
std::string_view embedded_inline_script_hashes();

}  // namespace dhv::shell
