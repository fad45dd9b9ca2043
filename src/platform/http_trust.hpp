// The roots every TLS connection of the HTTP layer trusts: the built-in set, parsed once per process and put
// into each new connection's certificate store, or a request's own PEM set (a test's root). Only the HTTP
// layer and its tests include this header.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace dhv::http::detail {

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificates = std::vector<std::unique_ptr<X509, X509Deleter>>;

// Every certificate of a PEM text. A text that does not parse, or holds no certificate, is an error.
Result<Certificates, std::string> parse_roots(std::string_view pem);

// The roots embedded at build time from the ca-certificates bundle, as text.
std::string_view builtin_roots();

// The built-in roots, parsed at their first use and then kept, unchanged, for the life of the process:
// parsing all of them costs about 30 ms of CPU, which a new TLS connection must not pay.
const Result<Certificates, std::string>& builtin_certificates();

// How often parse_roots ran in this process. The layer itself runs it once, for the built-in roots: a count
// that grows with the connections would mean they are parsed again.
std::uint64_t root_parses();

// libcurl's hook into the TLS set-up of each new connection (CURLOPT_SSL_CTX_FUNCTION): puts the built-in
// roots in the connection's own certificate store before the handshake. Each connection gets a store of its
// own because libcurl writes to the store after this hook; the certificates in it are shared.
CURLcode add_builtin_roots(CURL* handle, void* ssl_ctx, void* unused);

struct CurlOption {
  CURLoption option;
  std::variant<const char*, long, curl_blob*, curl_ssl_ctx_callback> value;
};

// The trust options of every request: the given PEM set as the CA blob, or else the built-in roots through
// add_builtin_roots. libcurl compares the blob before it reuses a connection or resumes a TLS session, so a
// session verified under one set of roots is never taken up under another. The CA file and the CA directory
// are cleared, so that neither libcurl's compiled-in system paths nor anything planted there is trusted as
// well, and libcurl's own cache of certificate stores is off, so that no store of an earlier connection takes
// the place of the one the hook filled. OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR only for its default
// paths, which libcurl never asks for. `blob` is filled in and must outlive the transfer; `pem` too, until
// the options are set (libcurl copies a given set).
std::vector<CurlOption> trust_options(const std::optional<std::string>& pem, curl_blob& blob);

}  // namespace dhv::http::detail
