#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace dhv::http {

namespace {

std::atomic<bool> g_transfers_aborted{false};

bool stop_requested(const Request& r) {
  return g_transfers_aborted.load(std::memory_order_relaxed) ||
         (r.cancel && r.cancel->load(std::memory_order_relaxed));
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread: curl_easy_reset keeps its connection cache, DNS cache and TLS sessions, so the
// requests of one worker thread reuse connections.
struct ThreadHandle {
  CURL* handle = nullptr;
  ThreadHandle() {
    global_init();
    handle = curl_easy_init();
  }
  ~ThreadHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
};

CURL* thread_handle() {
  thread_local ThreadHandle h;
  if (h.handle) curl_easy_reset(h.handle);
  return h.handle;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Everything one hop's callbacks need; lives on perform's stack.
struct Transfer {
  const Request* req = nullptr;
  bool follow = false;  // a redirect answer of this hop will be followed: its body is not the caller's
  long status = 0;
  std::string reason;
  Headers headers;
  bool head_done = false;
  bool discard_body = false;
  std::string body;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool too_large = false;
  bool consumer_stopped = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (after 100-continue or an interim answer): start over.
    t->headers.clear();
    t->head_done = false;
    t->status = 0;
    t->reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      long code = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
      if (ec == std::errc()) t->status = code;
      t->reason = std::string(trim(std::string_view(p, rest.data() + rest.size() - p)));
    }
    return len;
  }
  std::string_view body = trim(line);
  if (body.empty()) {
    if (t->status >= 200 || t->status < 100) {
      t->head_done = true;
      Response probe;
      probe.headers = t->headers;
      t->total = probe.content_length();
      t->discard_body = t->follow && is_redirect(t->status) && probe.header("location").has_value();
      if (!t->discard_body && t->req->on_response_head && !t->req->on_response_head(t->status)) {
        t->consumer_stopped = true;
        return 0;
      }
    }
    return len;
  }
  auto colon = body.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(lower(trim(body.substr(0, colon))), std::string(trim(body.substr(colon + 1))));
  }
  return len;
}

// A body of many MiB is received into fresh memory: huge pages fault it in a few hundred times fewer steps.
void advise_huge_pages(const char* p, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->discard_body) return len;
  t->received += len;
  const Request& r = *t->req;
  if (r.max_body_bytes && t->received > r.max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  if (r.on_body) {
    if (!r.on_body(std::string_view(data, len))) {
      t->consumer_stopped = true;
      return 0;
    }
  } else {
    if (t->body.empty() && t->total) {
      // The announced length is only a hint from the server: reserve no more than a bounded amount.
      std::uint64_t bound = r.max_body_bytes ? r.max_body_bytes : (std::uint64_t{64} << 20);
      t->body.reserve(static_cast<size_t>(std::min(*t->total, bound)));
      if (t->body.capacity() >= (std::size_t{4} << 20)) advise_huge_pages(t->body.data(), t->body.capacity());
    }
    t->body.append(data, len);
  }
  if (r.on_progress) r.on_progress(t->received, t->total);
  return len;
}

int on_xferinfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stop_requested(*static_cast<Transfer*>(user)->req) ? 1 : 0;
}

Error make_error(Error::Kind kind, const std::string& url, bool started, long status, std::string detail) {
  Error e;
  e.kind = kind;
  e.url = url;
  e.response_started = started;
  e.status = status;
  e.chain.texts.push_back(started ? fmt::format("error reading response body from url ({})", url)
                                  : fmt::format("error sending request for url ({})", url));
  e.chain.texts.push_back(std::move(detail));
  return e;
}

Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      return Error::Kind::Cancelled;
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::Kind::Connect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Error::Kind::Scheme;
    default:
      return Error::Kind::Other;
  }
}

// Host part of a URL as libcurl parses it (IPv6 literals keep their brackets), or none.
std::optional<std::string> url_part(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* value = nullptr;
  if (curl_url_get(u.get(), part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool same_origin(const std::string& a, const std::string& b) {
  return url_part(a, CURLUPART_SCHEME) == url_part(b, CURLUPART_SCHEME) &&
         url_part(a, CURLUPART_HOST) == url_part(b, CURLUPART_HOST) &&
         url_part(a, CURLUPART_PORT) == url_part(b, CURLUPART_PORT);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  auto enc = header("content-encoding");
  if (enc && !enc->empty() && lower(*enc) != "identity") return std::nullopt;
  auto len = header("content-length");
  if (!len) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), v);
  if (ec != std::errc() || p != len->data() + len->size()) return std::nullopt;
  return v;
}

std::string_view canonical_reason(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string status_text(long status) {
  auto reason = canonical_reason(status);
  return fmt::format("HTTP {} {}", status,
                     reason.empty() ? std::string_view("<unknown status code>") : reason);
}

Result<void, std::string> check_url(std::string_view url, SchemePolicy policy) {
  global_init();
  std::string text(url);
  auto scheme = url_part(text, CURLUPART_SCHEME);
  auto host = url_part(text, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return err(fmt::format("invalid URL: {}", text));
  std::string s = lower(*scheme);
  if (s == "https") return {};
  if (s == "http") {
    if (policy == SchemePolicy::HttpOrHttps) return {};
    std::string h = lower(*host);
    if (h == "127.0.0.1" || h == "[::1]" || h == "localhost") return {};
    return err(fmt::format("plain http is only allowed to a loopback host, refused: {}", text));
  }
  return err(fmt::format("URL scheme is not allowed: {}", s));
}

void abort_all_transfers() {
  g_transfers_aborted.store(true);
}

const std::atomic<bool>& transfers_aborted() {
  return g_transfers_aborted;
}

void testing_only::reset_aborted_transfers() {
  g_transfers_aborted.store(false);
}

Result<Response, Error> Client::perform(const Request& request) const {
  std::string url = request.url;
  std::string method = request.method.empty() ? "GET" : request.method;
  std::string body = request.body;
  Headers headers = request.headers;
  CURL* h = nullptr;

  for (int hop = 0;; ++hop) {
    if (auto ok = check_url(url, request.scheme_policy); !ok) {
      return err(make_error(Error::Kind::Scheme, url, false, 0, ok.error()));
    }
    if (stop_requested(request)) {
      return err(make_error(Error::Kind::Cancelled, url, false, 0, "transfer cancelled"));
    }
    h = thread_handle();
    if (!h) return err(make_error(Error::Kind::Other, url, false, 0, "could not create a libcurl handle"));

    Transfer t;
    t.req = &request;
    t.follow = request.follow_redirects;
    char errbuf[CURL_ERROR_SIZE] = {0};

    Slist list;
    for (const auto& [k, v] : headers) {
      // libcurl drops "Name:" with a blank value; "Name;" is its form for a header sent with an empty value.
      const std::string line = v.empty() ? fmt::format("{};", k) : fmt::format("{}: {}", k, v);
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return err(make_error(Error::Kind::Other, url, false, 0, "out of memory"));
      (void)list.release();
      list.reset(next);
    }

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so every hop passes the scheme policy
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_xferinfo);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.low_speed.bytes_per_second > 0 && request.low_speed.seconds > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed.bytes_per_second);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.low_speed.seconds);
    }
    if (request.accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_blob blob{};
    if (request.ca_bundle) {
      blob.data = const_cast<char*>(request.ca_bundle->data());
      blob.len = request.ca_bundle->size();
      blob.flags = CURL_BLOB_COPY;
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
    }

    CURLcode code = curl_easy_perform(h);
    const bool started = t.head_done;
    if (code != CURLE_OK) {
      Error::Kind kind = kind_of(code);
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      if (t.too_large) {
        kind = Error::Kind::TooLarge;
        detail = fmt::format("response body exceeds {} bytes", request.max_body_bytes);
      } else if (t.consumer_stopped || kind == Error::Kind::Cancelled) {
        kind = Error::Kind::Cancelled;
        detail = "transfer cancelled";
      }
      return err(make_error(kind, url, started, t.status, std::move(detail)));
    }

    if (request.follow_redirects && is_redirect(t.status)) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (next) {
        if (hop >= request.max_redirects) {
          return err(make_error(Error::Kind::Other, url, false, 0,
                                fmt::format("too many redirects (more than {})", request.max_redirects)));
        }
        std::string target(next);
        if ((t.status == 303 && method != "HEAD") ||
            ((t.status == 301 || t.status == 302) && method == "POST")) {
          method = "GET";
          body.clear();
        }
        if (!same_origin(url, target)) {
          // Credentials given for one origin must not travel to another.
          std::erase_if(headers, [](const auto& kv) {
            std::string k = lower(kv.first);
            return k == "authorization" || k == "cookie";
          });
        }
        url = std::move(target);
        continue;
      }
    }

    Response r;
    r.status = t.status;
    r.reason = t.reason.empty() ? std::string(canonical_reason(t.status)) : std::move(t.reason);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    r.final_url = effective ? std::string(effective) : url;
    r.headers = std::move(t.headers);
    r.body = std::move(t.body);
    return r;
  }
}

}  // namespace dhv::http
