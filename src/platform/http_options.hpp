// libcurl options that the HTTP layer derives from a request, kept apart so that tests can read what a
// request sets without a live TLS peer. Only the HTTP layer and its tests include this header.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dhv::http::detail {

struct CurlOption {
  CURLoption option;
  std::variant<const char*, curl_blob*> value;
};

// The trust store of a request. With a PEM set of roots: that set as the CA blob, and no CA directory, so
// that a root added to the system's directory is not trusted as well (libcurl leaves its CA file out by
// itself once a blob is given). Without: nothing, libcurl's default store. `blob` is filled in and must
// outlive the transfer; `pem` too, until the options are set (libcurl copies the blob).
std::vector<CurlOption> trust_options(const std::optional<std::string>& pem, curl_blob& blob);

}  // namespace dhv::http::detail
