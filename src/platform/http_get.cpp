#include "platform/http_get.hpp"

#include <fmt/format.h>

#include <thread>

#include "platform/log.hpp"
#include "platform/saturating.hpp"

namespace dhv::http {

namespace {

// A pause in its short form: "500ms", "1s", "2.5s".
std::string short_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace

std::string network_error_text(std::string_view operation, std::string_view url, std::string_view detail) {
  return fmt::format("Network error ({}) for {}: {}", operation, url, detail);
}

namespace {

// The attempts of both forms: the body is collected in memory, or given to `sink` when there is one.
Result<std::string, RetryFailure> attempts(const Client& client, const std::string& url, int retries,
                                           const std::atomic<bool>* cancel, const RetryOptions& options,
                                           BodySink* sink) {
  Request req;
  req.url = url;
  // Bundles and archives are compressed already: no transfer encoding is asked for, so the body is exactly
  // the bytes that are checked, and its announced length sizes the buffer.
  req.accept_encoding = false;
  req.connect_timeout = options.connect_timeout;
  // No whole-transfer limit: a slow but live download of a large bundle must finish. A transfer that
  // crawls below the floor ends instead.
  req.low_speed = options.low_speed;
  req.cancel = cancel;
  req.ca_bundle = options.ca_bundle;
  req.max_body_bytes = options.max_body_bytes;
  req.max_unannounced_body_bytes = options.max_unannounced_body_bytes;
  bool began = false;  // this attempt's answer was taken as the body
  const std::optional<std::uint64_t> span_last = sink ? sink->range_last() : std::nullopt;
  bool refused = false;  // a span was answered with something else
  if (sink) {
    // Only a 2xx answer's body is the content: any other answer ends before its body, as a failed attempt
    // that names its status.
    req.on_response_head = [sink, &req, &began, &span_last, &refused](long status) {
      if (status < 200 || status > 299) return false;
      if (span_last && status != 206) {
        refused = true;
        return false;
      }
      began = true;
      return sink->begin(status == 206 ? req.range_from : 0);
    };
    req.on_body = [sink](std::string_view piece) { return sink->write(piece); };
  }

  const RetryFailure cancelled{true, false, {}, {}};
  int retry = 0;
  auto pause = options.first_pause;
  std::uint64_t furthest = 0;  // the furthest any attempt carried the body
  for (;;) {
    if (cancel && cancel->load()) return err(cancelled);
    req.range_from = sink ? sink->resume_offset() : 0;
    req.range_to = span_last;
    furthest = std::max(furthest, req.range_from);
    began = false;
    auto r = client.perform(req);
    if (r.ok() && r->is_success()) return std::move(r->body);
    if (!r.ok() && r.error().kind == Error::Kind::Cancelled && cancel && cancel->load())
      return err(cancelled);
    const long status = r.ok() ? r->status : r.error().response_started ? r.error().status : 0;
    // A span answered with anything but exactly its bytes: a whole body (refused at its head, or for its
    // length), other bytes, or none.
    if (span_last && !began && (refused || status == 416 || (status >= 200 && status <= 299))) {
      return err(RetryFailure{false, true, "read response",
                              fmt::format("bytes {}-{} were asked for, {} came", req.range_from, *span_last,
                                          status == 206 ? "other bytes" : status_text(status))});
    }
    if (sink && options.progress_bytes > 0) {
      const std::uint64_t reached = sink->resume_offset();
      if (reached >= saturating_add(furthest, options.progress_bytes) &&
          (options.progress_limit == 0 || reached <= options.progress_limit)) {
        log::info(log::kFiles, "{} reached byte {} before the transfer broke off; the retries start over",
                  url, reached);
        furthest = reached;
        retry = 0;
        pause = options.first_pause;
      }
    }
    // Too large for the cap: the same again on every attempt, resumed or whole.
    if (!r.ok() && r.error().kind == Error::Kind::TooLarge) {
      return err(RetryFailure{false, false, "read response", format_error_chain(r.error().chain)});
    }
    if (req.range_from > 0 && !began && (status == 416 || status == 206)) {
      // The rest could not be had (out of range, or not where asked): the whole body, at once.
      log::info(log::kFiles, "{} cannot be resumed from byte {} ({}); fetching it whole", url, req.range_from,
                status_text(status));
      if (!sink->begin(0)) return err(cancelled);
      continue;
    }
    if (!r.ok() && r.error().response_started && r.error().status >= 200 && r.error().status <= 299) {
      // The answer began but its body could not be read.
      std::string attempt =
          network_error_text("read response", r.error().url, format_error_chain(r.error().chain));
      if (retry >= retries) {
        return err(RetryFailure{false, false, fmt::format("read bytes after {} retries", retries),
                                std::move(attempt)});
      }
      log::warn(log::kFiles, "Failed to read bytes from {}, retrying in {}... (attempt {}/{}): {}", url,
                short_duration(pause), retry + 1, retries, attempt);
    } else {
      // No usable answer: a transport failure, or a status outside 2xx (an error page is never the content).
      std::string detail = r.ok()                       ? status_text(r->status)
                           : r.error().response_started ? status_text(r.error().status)
                                                        : format_error_chain(r.error().chain);
      if (retry >= retries) {
        return err(
            RetryFailure{false, false, fmt::format("download after {} retries", retries), std::move(detail)});
      }
      log::warn(log::kFiles, "Failed to download {}, retrying in {}... (attempt {}/{}): {}", url,
                short_duration(pause), retry + 1, retries, detail);
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
    ++retry;
  }
}

}  // namespace

Result<std::string, RetryFailure> get_with_retry(const Client& client, const std::string& url, int retries,
                                                 const std::atomic<bool>* cancel,
                                                 const RetryOptions& options) {
  return attempts(client, url, retries, cancel, options, nullptr);
}

Result<void, RetryFailure> get_with_retry(const Client& client, const std::string& url, int retries,
                                          const std::atomic<bool>* cancel, const RetryOptions& options,
                                          BodySink& sink) {
  auto r = attempts(client, url, retries, cancel, options, &sink);
  if (!r) return err(std::move(r.error()));
  return {};
}

}  // namespace dhv::http
