// The choice of a patch run's two URLs: the interface's, upgraded to https, or the fixed ones of a
// development server on the loopback interface.
#pragma once

#include <string>
#include <string_view>

namespace dhv::patch {

// "http://..." becomes "https://..."; anything else is returned unchanged.
std::string ensure_https(std::string_view url);

// DHV_LOCAL_SERVER is "true", "yes" (any case) or "1". Read by the program once at its start; each patch run
// is handed the answer in its job.
bool is_local_server_mode();

inline constexpr const char* kLocalManifestUrl = "http://127.0.0.1:8080/local.manifest";
inline constexpr const char* kLocalChunksUrl = "http://127.0.0.1:8080/chunks";

}  // namespace dhv::patch
