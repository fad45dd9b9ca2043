#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "platform/http_head.hpp"
#include "platform/http_trust.hpp"
#include "platform/huge_pages.hpp"
#include "platform/saturating.hpp"
#include "platform/strings.hpp"

namespace dhv::http {

namespace {

// Process-wide: it says the process is closing, which every transfer of every module must hear without
// being handed anything.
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

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using Clock = std::chrono::steady_clock;

// libcurl's socket read buffer, one per thread's handle.
constexpr long kReceiveBufferBytes = 512L << 10;

// Everything one hop's callbacks need; lives on perform's stack.
struct Transfer {
  const Request* req = nullptr;
  bool follow = false;  // a redirect answer of this hop will be followed: its body is not the caller's
  std::optional<Clock::time_point> deadline;  // the whole call's, not only this hop's
  detail::ResponseHead head;
  bool discard_body = false;
  std::string body;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t skipped = 0;  // bytes of the body before this answer's: the range start of a 206 answer
  bool too_large = false;
  std::uint64_t cap = 0;  // the limit a too large body passed
  bool bad_range = false;
  bool timed_out = false;
  bool consumer_stopped = false;
  std::string failure;  // what a callback threw; libcurl only sees the transfer end
};

// libcurl checks its time-out between reads from the socket, but decodes a compressed body inside the write
// path: one read of a small compressed body can turn into minutes of writes. The callbacks check it too.
bool past_deadline(Transfer& t) {
  if (t.deadline && Clock::now() >= *t.deadline) t.timed_out = true;
  return t.timed_out;
}

// Keeps an exception from unwinding through libcurl's C frames: the transfer is ended instead, with its text.
void record_failure(Transfer& t, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    t.failure = "out of memory while receiving the response";
  } catch (const std::exception& ex) {
    t.failure = ex.what();
  } catch (...) {
    t.failure = "unknown failure while receiving the response";
  }
}

// The head of the answer has arrived: decides what becomes of its body before any of it is received. False
// ends the transfer.
bool on_head_end(Transfer& t) {
  const Headers& headers = t.head.headers;
  const Request& r = *t.req;
  t.total = detail::content_length(headers);
  t.discard_body = t.follow && is_redirect(t.head.status) && detail::find_header(headers, "location");
  if (t.discard_body) return true;
  if ((r.range_from > 0 || r.range_to) && t.head.status == 206) {
    // The rest of a body is only the rest when it starts where asked, and a span only that span.
    if (!detail::range_starts_at(detail::find_header(headers, "content-range"), r.range_from, r.range_to)) {
      t.bad_range = true;
      return false;
    }
    t.skipped = r.range_from;
  }
  // An announced length past the cap is refused with the head, before the consumer hears of the answer (and
  // drops what it kept for a resume).
  if (const std::uint64_t cap = r.max_body_bytes;
      cap && t.total && saturating_add(t.skipped, *t.total) > cap) {
    t.too_large = true;
    t.cap = cap;
    return false;
  }
  if (r.on_response_head && !r.on_response_head(t.head.status)) {
    t.consumer_stopped = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    const size_t len = size * n;
    if (!t->head.take(std::string_view(data, len))) return len;
    return on_head_end(*t) ? len : 0;
  } catch (...) {
    record_failure(*t, std::current_exception());
    return 0;
  }
}

// Appends to the collected body. An announced length sizes the buffer once (the cap was checked against it
// already); without one it doubles. Every new block is advised for huge pages before anything is written
// into it, the bytes moved over from the old block included. Room beyond what is written costs no memory
// until touched.
void collect(Transfer& t, const char* data, std::size_t len) {
  std::string& body = t.body;
  const std::size_t need = body.size() + len;
  std::size_t want = 0;
  if (body.empty() && t.total && *t.total > body.capacity()) {
    want = static_cast<std::size_t>(*t.total);
  } else if (need > body.capacity()) {
    want = std::max({need, body.capacity() * 2, std::size_t{64} << 10});
  }
  if (want) {
    if (const std::uint64_t cap = t.req->max_body_bytes; cap && want > cap)
      want = static_cast<std::size_t>(cap);
    want = std::max(want, need);
    std::string next;
    next.reserve(want);
    advise_huge_pages(next.data(), next.capacity());
    next.append(body);
    body.swap(next);
  }
  body.append(data, len);
}

// Whether `len` more bytes pass what the body may hold, the whole body counted (a 206 answer's skipped start
// included). Records the limit passed.
bool over_cap(Transfer& t, std::size_t len) {
  const Request& r = *t.req;
  std::uint64_t end = saturating_add(t.skipped, t.received + len);
  std::optional<std::uint64_t> limit;
  if (r.max_body_bytes) limit = r.max_body_bytes;
  if (t.total) {
    if (t.received + len > *t.total) {
      t.cap = saturating_add(t.skipped, *t.total);  // never more than announced
      return true;
    }
    end = std::max(end, saturating_add(t.skipped, *t.total));  // an announced length too long fails at once
  } else if (r.max_unannounced_body_bytes) {
    limit = std::min(limit.value_or(UINT64_MAX), *r.max_unannounced_body_bytes);
  }
  if (limit && end > *limit) {
    t.cap = *limit;
    return true;
  }
  return false;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    if (past_deadline(*t)) return 0;
    if (t->discard_body) return len;
    const Request& r = *t->req;
    if (over_cap(*t, len)) {
      t->too_large = true;
      return 0;
    }
    t->received += len;
    if (r.on_body) {
      if (!r.on_body(std::string_view(data, len))) {
        t->consumer_stopped = true;
        return 0;
      }
    } else {
      collect(*t, data, len);
    }
    if (r.on_progress) r.on_progress(t->received, t->total);
    return len;
  } catch (...) {
    record_failure(*t, std::current_exception());
    return 0;
  }
}

int on_xferinfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (stop_requested(*t->req)) return 1;
  return past_deadline(*t) ? 1 : 0;
}

std::string timeout_text(Clock::time_point start, std::uint64_t received) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received", ms, received);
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
  return detail::find_header(headers, name);
}

std::optional<std::uint64_t> Response::content_length() const {
  return detail::content_length(headers);
}

Result<void, std::string> check_url(std::string_view url, SchemePolicy policy) {
  global_init();
  std::string text(url);
  auto scheme = url_part(text, CURLUPART_SCHEME);
  auto host = url_part(text, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return err(fmt::format("invalid URL: {}", text));
  std::string s = ascii_lower(*scheme);
  if (s == "https") return {};
  if (s == "http") {
    if (policy == SchemePolicy::HttpOrHttps) return {};
    std::string h = ascii_lower(*host);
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

namespace {

// What a call carries from hop to hop: a redirect may change the URL, the method, the body and the headers.
struct CallState {
  std::string url;
  std::string method;
  std::string body;
  Headers headers;
  Clock::time_point start;
  std::optional<Clock::time_point> deadline;  // the whole call's
};

// Whether a hop may start: its URL passes the scheme policy, nobody asked to stop, and time is left. Gives
// libcurl's own time-out for the hop: what is left of the call's (0: none).
Result<long, Error> hop_timeout(const Request& request, const CallState& call) {
  if (auto ok = check_url(call.url, request.scheme_policy); !ok) {
    return err(make_error(Error::Kind::Scheme, call.url, false, 0, ok.error()));
  }
  if (stop_requested(request)) {
    return err(make_error(Error::Kind::Cancelled, call.url, false, 0, "transfer cancelled"));
  }
  long remaining_ms = 0;
  if (call.deadline) {
    remaining_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*call.deadline - Clock::now()).count());
    if (remaining_ms <= 0)
      return err(make_error(Error::Kind::Timeout, call.url, false, 0, timeout_text(call.start, 0)));
  }
  return remaining_ms;
}

Result<Slist, Error> header_list(const Request& request, const CallState& call) {
  Slist list;
  Headers hop_headers = call.headers;
  if (request.range_to) {
    hop_headers.emplace_back("Range", fmt::format("bytes={}-{}", request.range_from, *request.range_to));
  } else if (request.range_from > 0) {
    hop_headers.emplace_back("Range", fmt::format("bytes={}-", request.range_from));
  }
  for (const auto& [k, v] : hop_headers) {
    // libcurl drops "Name:" with a blank value; "Name;" is its form for a header sent with an empty value.
    const std::string line = v.empty() ? fmt::format("{};", k) : fmt::format("{}: {}", k, v);
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return err(make_error(Error::Kind::Other, call.url, false, 0, "out of memory"));
    (void)list.release();
    list.reset(next);
  }
  return list;
}

// Everything of a hop but its method and headers. `errbuf`, `t` and `blob` must outlive the transfer.
void set_transfer_options(CURL* h, const Request& request, const std::string& url, Transfer& t, char* errbuf,
                          long remaining_ms, curl_blob& blob) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads the socket into a 16 KiB buffer by default: a poll and a recv per 16 KiB. A larger one
  // takes what the socket holds in a few calls (a 256 MiB body: about 800 instead of 16,000 reads).
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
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
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining_ms);
  if (request.low_speed.bytes_per_second > 0 && request.low_speed.seconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed.bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.low_speed.seconds);
  }
  if (request.accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, br");
  for (const auto& [option, value] : detail::trust_options(request.ca_bundle, blob)) {
    std::visit([h, option = option](auto v) { curl_easy_setopt(h, option, v); }, value);
  }
}

void set_method(CURL* h, const CallState& call) {
  const std::string& method = call.method;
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
    if (!call.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
  }
}

// A failed transfer's error: what the callbacks recorded says more than libcurl's code.
Error transfer_error(CURLcode code, const char* errbuf, Transfer& t, const Request& request,
                     const CallState& call) {
  Error::Kind kind = kind_of(code);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (!t.failure.empty()) {
    kind = Error::Kind::Other;
    detail = std::move(t.failure);
  } else if (t.too_large) {
    kind = Error::Kind::TooLarge;
    detail = fmt::format("response body exceeds {} bytes", t.cap);
  } else if (t.bad_range) {
    detail = request.range_to
                 ? fmt::format("answer to a request for bytes {}-{} is not those bytes", request.range_from,
                               *request.range_to)
                 : fmt::format("answer to a request from byte {} does not start there", request.range_from);
  } else if (t.timed_out) {
    kind = Error::Kind::Timeout;
    detail = timeout_text(call.start, t.received);
  } else if (t.consumer_stopped || kind == Error::Kind::Cancelled) {
    kind = Error::Kind::Cancelled;
    detail = "transfer cancelled";
  }
  return make_error(kind, call.url, t.head.complete, t.head.status, std::move(detail));
}

// Whether the answer is a redirect to follow; when it is, the call moves on to its target.
Result<bool, Error> follow_redirect(CURL* h, const Transfer& t, const Request& request, int hop,
                                    CallState& call) {
  if (!request.follow_redirects || !is_redirect(t.head.status)) return false;
  char* next = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
  if (!next) return false;
  if (hop >= request.max_redirects) {
    return err(make_error(Error::Kind::Other, call.url, false, 0,
                          fmt::format("too many redirects (more than {})", request.max_redirects)));
  }
  std::string target(next);
  if ((t.head.status == 303 && call.method != "HEAD") ||
      ((t.head.status == 301 || t.head.status == 302) && call.method == "POST")) {
    call.method = "GET";
    call.body.clear();
  }
  if (!same_origin(call.url, target)) {
    // Credentials given for one origin must not travel to another.
    std::erase_if(call.headers, [](const auto& kv) {
      std::string k = ascii_lower(kv.first);
      return k == "authorization" || k == "cookie";
    });
  }
  call.url = std::move(target);
  return true;
}

Response response_of(CURL* h, Transfer& t, const std::string& url) {
  Response r;
  r.status = t.head.status;
  r.reason = t.head.reason.empty() ? std::string(canonical_reason(t.head.status)) : std::move(t.head.reason);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  r.final_url = effective ? std::string(effective) : url;
  r.headers = std::move(t.head.headers);
  r.body = std::move(t.body);
  return r;
}

}  // namespace

Result<Response, Error> Client::perform(const Request& request) const {
  CallState call{.url = request.url,
                 .method = request.method.empty() ? "GET" : request.method,
                 .body = request.body,
                 .headers = request.headers,
                 .start = Clock::now(),
                 .deadline = std::nullopt};
  if (request.timeout.count() > 0) call.deadline = call.start + request.timeout;

  for (int hop = 0;; ++hop) {
    auto remaining_ms = hop_timeout(request, call);
    if (!remaining_ms) return err(std::move(remaining_ms.error()));
    CURL* h = thread_handle();
    if (!h)
      return err(make_error(Error::Kind::Other, call.url, false, 0, "could not create a libcurl handle"));

    Transfer t;
    t.req = &request;
    t.follow = request.follow_redirects;
    t.deadline = call.deadline;
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto list = header_list(request, call);
    if (!list) return err(std::move(list.error()));
    curl_blob blob{};
    set_transfer_options(h, request, call.url, t, errbuf, remaining_ms.value(), blob);
    if (list.value()) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.value().get());
    set_method(h, call);

    if (CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
      return err(transfer_error(code, errbuf, t, request, call));
    }
    auto redirected = follow_redirect(h, t, request, hop, call);
    if (!redirected) return err(std::move(redirected.error()));
    if (!redirected.value()) return response_of(h, t, call.url);
  }
}

}  // namespace dhv::http
