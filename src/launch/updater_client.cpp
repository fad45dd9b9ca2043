/*
 * Runs the launcher's side of a self-update: asks the configured endpoints for an offer, then
 * fetches the offered file into memory and checks its signature. Updater::build validates the
 * configuration once, so the later calls work with a parsed version and key. check turns an
 * endpoint's answer into an OfferedUpdate, which the caller hands to download. Both reach the
 * network through the one UpdateFetcher stored in the Updater, so another transport can be passed
 * in. Failures travel as an ErrorChain.
 */
#include "launch/updater_client.hpp"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "dhv/build_config.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace dhv::launch {
namespace {

// Texts run from the outer context to the cause, as in "invalid running version" followed by the
// parser's message.
ErrorChain chain(std::vector<std::string> texts) {
  return ErrorChain{std::move(texts)};
}

std::string url_encode(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values, which bytes above 0x7F would
  // be as plain char.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains `from` is not replaced
  // again. `from` must not be empty, as it would match at every position.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The shared blocking HTTP layer; its scheme policy refuses plain http except to this machine on every hop.
Result<UpdateFetchReply, ErrorChain> http_fetch(const UpdateFetch& f) {
  static const http::Client client;
  http::Request req;
  req.url = f.url;
  req.headers = f.headers;
  req.accept_encoding = f.accept_encoding;
  req.max_body_bytes = f.max_bytes;
  req.scheme_policy = http::SchemePolicy::HttpsOrLoopbackHttp;
  req.on_body = f.on_body;
  req.on_progress = f.on_progress;
  req.on_response_head = f.on_head;
  // A large streamed download may rightly take more than a minute, so it gets a transfer floor
  // instead of the 60-second timeout.
  if (f.on_body)
    req.low_speed = http::kTransferFloor;
  else
    req.timeout = std::chrono::seconds(60);
  auto res = client.perform(req);
  if (!res) return err(std::move(res).error().chain);
  return UpdateFetchReply{res->status, std::move(res->body)};
}

// A missing key and a value of another type, such as null or a number, both give none.
// check_endpoint turns that into an error for required fields and accepts it for the optional
// ones.
std::optional<std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  c.endpoints = {std::string(build_config::origins().update_endpoint)};
  c.pubkey = build_config::kUpdatePubkey;
  c.current_version = build_config::kAppVersion;
  return c;
}

UpdateFetcher default_update_fetcher() {
  return http_fetch;
}

std::string fill_endpoint(std::string url, std::string_view target, std::string_view current_version) {
  // Encoded before insertion: version 1.2.0+b1 goes in as 1.2.0%2Bb1, since a bare plus in a query
  // is often read as a space.
  const std::pair<std::string_view, std::string> values[] = {
      {"target", url_encode(target)}, {"current_version", url_encode(current_version)}};
  for (const auto& [name, value] : values) {
    // Doubled braces are fmt's escape for one, so for "target" this yields {{target}}.
    replace_all(url, fmt::format("{{{{{}}}}}", name), value);
    replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
    replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), value);
  }
  return url;
}

Result<Updater, ErrorChain> Updater::build(UpdaterConfig config, UpdateFetcher fetch) {
  auto running = SemVer::parse(config.current_version);
  if (!running) return err(chain({"invalid running version", running.error()}));
  if (config.endpoints.empty()) return err(chain({"no update endpoint configured"}));
  if (config.pubkey.empty()) return err(chain({"no update public key configured"}));
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return err(chain({"invalid update public key", key.error()}));
  if (config.user_agent.empty()) config.user_agent = "dhv-updater/" + config.current_version;
  // Keeps fetch_ callable, as check_endpoint and download call it without testing it.
  if (!fetch) fetch = default_update_fetcher();
  return Updater(std::move(config), std::move(running).value(), key.value(), std::move(fetch));
}

Result<std::optional<OfferedUpdate>, ErrorChain> Updater::check() const {
  ErrorChain last;
  for (const auto& endpoint : config_.endpoints) {
    auto r = check_endpoint(endpoint);
    // Tests the Result, not the optional inside: "nothing offered" is a valid answer too and ends
    // the search. Only failures move on to the next endpoint, and only the last failure is
    // reported.
    if (r) return r;
    last = std::move(r).error();
  }
  return err(std::move(last));
}

Result<std::optional<OfferedUpdate>, ErrorChain> Updater::check_endpoint(const std::string& endpoint) const {
  UpdateFetch req;
  req.url = fill_endpoint(endpoint, config_.target, config_.current_version);
  req.headers = {{"User-Agent", config_.user_agent}, {"Accept", "application/json"}};
  req.accept_encoding = true;
  req.max_bytes = kUpdateFeedMaxBytes;
  auto reply = fetch_(req);
  if (!reply) return err(std::move(reply).error());
  // Must come before the test for 200, which would make an error of "nothing offered".
  if (reply->status == 204) return std::optional<OfferedUpdate>();
  if (reply->status != 200)
    return err(chain({fmt::format("update endpoint {} answered HTTP {}", req.url, reply->status)}));
  const std::string bad = fmt::format("invalid answer from update endpoint {}", req.url);
  auto doc = parse_json(reply->body);
  if (!doc) return err(chain({bad, doc.error()}));
  if (!doc->is_object()) return err(chain({bad, "not a JSON object"}));
  OfferedUpdate offer;
  // Pairs each required key with the member it fills; an empty text counts as missing.
  for (auto [key, field] : {std::pair{"version", &offer.version}, std::pair{"url", &offer.download_url},
                            std::pair{"signature", &offer.signature}}) {
    auto text = optional_text(*doc, key);
    if (!text || text->empty()) return err(chain({bad, fmt::format("missing text field \"{}\"", key)}));
    *field = std::move(*text);
  }
  offer.notes = optional_text(*doc, "notes");
  offer.pub_date = optional_text(*doc, "pub_date");
  offer.current_version = config_.current_version;
  auto offered = SemVer::parse(offer.version);
  if (!offered) return err(chain({bad, offered.error()}));
  // An offer that does not differ from the running version is answered just like a 204.
  if (!version_differs(running_, offered.value())) return std::optional<OfferedUpdate>();
  return std::optional<OfferedUpdate>(std::move(offer));
}

Result<std::vector<std::uint8_t>, ErrorChain> Updater::download(
    const OfferedUpdate& update, const OnChunk& on_chunk, const std::function<void()>& on_complete) const {
  std::vector<std::uint8_t> bytes;
  // The fetcher reports running totals while on_chunk wants piece lengths: totals of 1000 and 1500
  // are passed on as 1000 and 500.
  std::uint64_t seen = 0;
  UpdateFetch req;
  req.url = update.download_url;
  req.headers = {{"User-Agent", config_.user_agent}, {"Accept", config_.accept}};
  req.max_bytes = config_.max_download_bytes;
  req.on_body = [&](std::string_view piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  };
  req.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (on_chunk) on_chunk(received - seen, total);
    seen = received;
  };
  // An error page is no part of the update: its bytes must never show as download progress.
  long refused = 0;
  // Returning false ends the transfer, which the fetcher may report as a failure of its own.
  // `refused` keeps the status, so a 404 is reported as HTTP 404 and not as a broken transfer.
  req.on_head = [&](long status) {
    if (status >= 200 && status <= 299) return true;
    refused = status;
    return false;
  };
  auto reply = fetch_(req);
  if (!reply && !refused) return err(std::move(reply).error());
  // `reply` is read only when `refused` is 0, and the line above has then ruled out a failed
  // fetch. The range test also covers a fetcher that never calls on_head.
  if (const long status = refused ? refused : reply->status; status < 200 || status > 299)
    return err(chain({fmt::format("update download from {} answered HTTP {}", req.url, status)}));
  // Signals the end of the transfer only; the signature may still be rejected below, and the bytes
  // are then dropped.
  if (on_complete) on_complete();
  auto sig = minisign::parse_signature(update.signature);
  if (!sig) return err(chain({"invalid update signature", sig.error()}));
  auto verified = minisign::verify(key_, sig.value(), bytes);
  if (!verified) return err(chain({"update signature rejected", verified.error()}));
  return bytes;
}

}  // namespace dhv::launch
