#include "patch/source_urls.hpp"

#include "platform/env.hpp"

namespace dhv::patch {

std::string ensure_https(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  if (url.substr(0, kHttp.size()) == kHttp) return "https://" + std::string(url.substr(kHttp.size()));
  return std::string(url);
}

bool is_local_server_mode() {
  auto value = env_text("DHV_LOCAL_SERVER");
  if (!value) return false;
  // No non-ASCII letter lower-cases to the letters of these words, so ASCII lower-casing decides the same.
  for (char& c : *value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return *value == "true" || *value == "yes" || *value == "1";
}

}  // namespace dhv::patch
