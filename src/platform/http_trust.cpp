/*
 * Turns PEM text into owned OpenSSL certificates and chooses how a request gets its trusted roots.
 * trust_options either hands the caller's PEM set on as a blob or registers add_builtin_roots,
 * which libcurl calls during TLS set-up. That hook takes its certificates from
 * builtin_certificates, so the first call parses them and later connections reuse the result.
 */
#include "platform/http_trust.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <climits>

#include "dhv/ca_bundle.hpp"

namespace dhv::http::detail {

namespace {

std::atomic<std::uint64_t> g_root_parses{0};

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

struct InfoStackDeleter {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};

}  // namespace

Result<Certificates, std::string> parse_roots(std::string_view pem) {
  g_root_parses.fetch_add(1, std::memory_order_relaxed);
  if (pem.size() > static_cast<std::size_t>(INT_MAX))
    return err(std::string("the trusted roots are too large"));
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return err(std::string("out of memory reading the trusted roots"));
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackDeleter> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) return err(std::string("the trusted roots are not a PEM set of certificates"));
  Certificates certificates;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    // The PEM reader also yields entries for keys and revocation lists, which carry no
    // certificate.
    if (!info->x509) continue;
    // The entry's pointer must be cleared after this, or InfoStackDeleter would free the
    // certificate a second time.
    certificates.emplace_back(info->x509);
    info->x509 = nullptr;  // owned by the list now
  }
  if (certificates.empty()) return err(std::string("the trusted roots hold no certificate"));
  return certificates;
}

std::string_view builtin_roots() {
  return build_config::kCaBundlePem;
}

const Result<Certificates, std::string>& builtin_certificates() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failed parse is kept as well and is not tried again.
  static const Result<Certificates, std::string> parsed = parse_roots(builtin_roots());
  return parsed;
}

std::uint64_t root_parses() {
  return g_root_parses.load(std::memory_order_relaxed);
}

CURLcode add_builtin_roots(CURL*, void* ssl_ctx, void*) {
  // Called from libcurl's C frames: nothing may be thrown through them.
  try {
    const auto& builtin = builtin_certificates();
    // An error code makes libcurl fail the connection instead of starting the handshake without
    // these roots.
    if (!builtin) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // X509_STORE_add_cert takes a reference of its own, so the shared list keeps its certificates
    // when a connection's store is freed.
    for (const auto& certificate : *builtin)
      if (X509_STORE_add_cert(store, certificate.get()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

std::vector<CurlOption> trust_options(const std::optional<std::string>& pem, curl_blob& blob) {
  std::vector<CurlOption> options;
  if (pem) {
    blob.data = const_cast<char*>(pem->data());
    blob.len = pem->size();
    blob.flags = CURL_BLOB_COPY;
    options.push_back({CURLOPT_CAINFO_BLOB, &blob});
  } else {
    options.push_back({CURLOPT_SSL_CTX_FUNCTION, &add_builtin_roots});
  }
  options.push_back({CURLOPT_CAINFO, static_cast<const char*>(nullptr)});
  options.push_back({CURLOPT_CAPATH, static_cast<const char*>(nullptr)});
  options.push_back({CURLOPT_CA_CACHE_TIMEOUT, 0L});
  return options;
}

}  // namespace dhv::http::detail
