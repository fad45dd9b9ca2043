#include "shell/news_fetch.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "platform/http.hpp"
#include "shell/text_decode.hpp"

namespace dhv::shell {
namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

FetchError status_error(long status, std::string_view reason, std::string_view url) {
  if (reason.empty()) reason = http::canonical_reason(status);
  return {FetchError::Kind::Status, status,
          fmt::format("HTTP status {} error ({} {}) for url ({})", status < 500 ? "client" : "server", status,
                      reason, url)};
}

FetchError transfer_error(const http::Error& e) {
  using K = FetchError::Kind;
  const K kind = e.kind == http::Error::Kind::Timeout     ? K::TimedOut
                 : e.kind == http::Error::Kind::Cancelled ? K::Cancelled
                 : e.kind == http::Error::Kind::Scheme    ? K::BadUrl
                                                          : K::Other;
  return {kind, 0, format_error_chain(e.chain)};
}

// HTTP_CLIENT: made by the first call, concurrent first callers waiting for it. The client keeps no state of
// its own (each thread's connections stay with that thread's handle), so sharing it needs no lock.
const http::Client& client() {
  static const http::Client HTTP_CLIENT{};
  return HTTP_CLIENT;
}

}  // namespace

Result<std::string, FetchError> fetch_rss(const std::string& url, std::chrono::milliseconds timeout) {
  const http::Client& c = client();
  // The news feed may be plain http; nothing but http and https is ever requested. A URL without a scheme
  // fails here, before anything is sent.
  if (auto ok = http::check_url(url, http::SchemePolicy::HttpOrHttps); !ok) {
    return err(FetchError{
        FetchError::Kind::BadUrl, 0,
        format_error_chain(ErrorChain{{fmt::format("builder error for url ({})", url), ok.error()}})});
  }
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Accept", "*/*"}, {"User-Agent", kUserAgent}, {"Accept-Language", "en"}};
  req.connect_timeout = timeout;
  req.timeout = timeout;
  req.follow_redirects = true;
  req.max_redirects = 10;
  req.scheme_policy = http::SchemePolicy::HttpOrHttps;
  req.accept_encoding = true;  // gzip and Brotli
  req.max_body_bytes = kFetchMaxBytes;
  auto res = c.perform(req);
  if (!res) {
    const http::Error& e = res.error();
    // A failing status outranks a body that could not be read afterwards.
    if (e.response_started && e.status >= 400 && e.status <= 599) {
      return err(status_error(e.status, "", e.url));
    }
    return err(transfer_error(e));
  }
  const http::Response& r = res.value();
  if (r.status >= 400 && r.status <= 599) {
    return err(status_error(r.status, r.reason, r.final_url));
  }
  auto content_type = r.header("content-type");
  return decode_body(r.body, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
}

Result<std::string, FetchError> fetch_rss_until(const std::string& url,
                                                std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return err(
        FetchError{FetchError::Kind::TimedOut, 0,
                   format_error_chain(ErrorChain{{fmt::format("error sending request for url ({})", url),
                                                  "operation timed out while waiting for its turn"}})});
  }
  return fetch_rss(url, left);
}

}  // namespace dhv::shell
