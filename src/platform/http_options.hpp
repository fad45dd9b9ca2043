// libcurl options that the HTTP layer derives from a request, kept apart so that tests can read what a
// request sets without a live TLS peer. Only the HTTP layer and its tests include this header.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dhv::http::detail {

struct CurlOption {
  CURLoption option;
  std::variant<const char*, curl_blob*> value;
};

// The trust store of every request: the given PEM set of roots or else the built-in one, as the CA blob; the
// CA file and the CA directory are cleared, so that neither libcurl's compiled-in system paths nor anything
// planted there is trusted as well. OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR only for its default paths,
// which libcurl never asks for once a blob is set. `blob` is filled in and must outlive the transfer; `pem`
// too, until the options are set (libcurl copies a given set).
std::vector<CurlOption> trust_options(const std::optional<std::string>& pem, curl_blob& blob);

// The roots embedded at build time from the ca-certificates bundle.
std::string_view builtin_roots();

}  // namespace dhv::http::detail
