#include "launch/updater_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "dhv/build_config.hpp"
#include "platform/json.hpp"

namespace dhv::launch {
namespace {

core::ErrorChain chain(std::vector<std::string> texts) {
  return core::ErrorChain{std::move(texts)};
}

std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// --- transport: a thin libcurl GET ---

bool loopback_http(std::string_view url) {
  for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.substr(0, host.size()) != host) continue;
    auto rest = url.substr(host.size());
    if (rest.empty() || rest[0] == ':' || rest[0] == '/' || rest[0] == '?') return true;
  }
  return false;
}

bool url_allowed(std::string_view url) {
  return url.substr(0, 8) == "https://" || loopback_http(url);
}

struct Transfer {
  const UpdateFetch* req;
  CURL* handle;
  std::string body;
  std::uint64_t received = 0;
  bool stopped = false;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->received += len;
  if (!t->req->on_body) {
    t->body.append(data, len);
    return len;
  }
  if (!t->req->on_body(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  if (t->req->on_progress) {
    curl_off_t cl = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    t->req->on_progress(t->received, cl >= 0 ? std::optional<std::uint64_t>(cl) : std::nullopt);
  }
  return len;
}

Result<UpdateFetchReply, core::ErrorChain> curl_fetch(const UpdateFetch& f) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string context = fmt::format("error sending request for url ({})", f.url);
  if (!url_allowed(f.url)) return err(chain({context, "only https, or http to this machine, is allowed"}));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return err(chain({context, "cannot create a libcurl handle"}));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : f.headers) {
    curl_slist* next = curl_slist_append(headers.get(), fmt::format("{}: {}", name, value).c_str());
    if (!next) return err(chain({context, "out of memory"}));
    (void)headers.release();
    headers.reset(next);
  }
  Transfer t{&f, h.get(), {}, 0, false};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  if (f.on_body) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  }
  if (f.accept_encoding) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (t.stopped) return err(chain({context, "transfer stopped by the receiver"}));
    return err(chain({context, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))}));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return UpdateFetchReply{status, std::move(t.body)};
}

std::optional<std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

UpdaterConfig default_updater_config() {
  UpdaterConfig c;
  c.endpoints = {std::string(build_config::kAccountApiBase) +
                 "/api/launcher/update?target={{target}}&current_version={{current_version}}"};
  c.pubkey = build_config::kUpdatePubkey;
  c.current_version = build_config::kAppVersion;
  return c;
}

UpdateFetcher default_update_fetcher() {
  return curl_fetch;
}

std::string fill_endpoint(std::string url, std::string_view target, std::string_view current_version) {
  const std::pair<std::string_view, std::string> values[] = {
      {"target", url_encode(target)}, {"current_version", url_encode(current_version)}};
  for (const auto& [name, value] : values) {
    replace_all(url, fmt::format("{{{{{}}}}}", name), value);
    replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
    replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), value);
  }
  return url;
}

Result<Updater, core::ErrorChain> Updater::build(UpdaterConfig config, UpdateFetcher fetch) {
  auto running = SemVer::parse(config.current_version);
  if (!running) return err(chain({"invalid running version", running.error()}));
  if (config.endpoints.empty()) return err(chain({"no update endpoint configured"}));
  if (config.pubkey.empty()) return err(chain({"no update public key configured"}));
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return err(chain({"invalid update public key", key.error()}));
  if (config.user_agent.empty()) config.user_agent = "dhv-updater/" + config.current_version;
  if (!fetch) fetch = default_update_fetcher();
  return Updater(std::move(config), std::move(running).value(), key.value(), std::move(fetch));
}

Result<std::optional<OfferedUpdate>, core::ErrorChain> Updater::check() const {
  core::ErrorChain last;
  for (const auto& endpoint : config_.endpoints) {
    auto r = check_endpoint(endpoint);
    if (r) return r;
    last = std::move(r).error();
  }
  return err(std::move(last));
}

Result<std::optional<OfferedUpdate>, core::ErrorChain> Updater::check_endpoint(
    const std::string& endpoint) const {
  UpdateFetch req;
  req.url = fill_endpoint(endpoint, config_.target, config_.current_version);
  req.headers = {{"User-Agent", config_.user_agent}, {"Accept", "application/json"}};
  req.accept_encoding = true;
  auto reply = fetch_(req);
  if (!reply) return err(std::move(reply).error());
  if (reply->status == 204) return std::optional<OfferedUpdate>();
  if (reply->status != 200)
    return err(chain({fmt::format("update endpoint {} answered HTTP {}", req.url, reply->status)}));
  const std::string bad = fmt::format("invalid answer from update endpoint {}", req.url);
  auto doc = parse_json(reply->body);
  if (!doc) return err(chain({bad, doc.error()}));
  if (!doc->is_object()) return err(chain({bad, "not a JSON object"}));
  OfferedUpdate offer;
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
  if (!version_differs(running_, offered.value())) return std::optional<OfferedUpdate>();
  return std::optional<OfferedUpdate>(std::move(offer));
}

Result<std::vector<std::uint8_t>, core::ErrorChain> Updater::download(
    const OfferedUpdate& update, const OnChunk& on_chunk, const std::function<void()>& on_complete) const {
  std::vector<std::uint8_t> bytes;
  std::uint64_t seen = 0;
  UpdateFetch req;
  req.url = update.download_url;
  req.headers = {{"User-Agent", config_.user_agent}, {"Accept", config_.accept}};
  req.on_body = [&](std::string_view piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  };
  req.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (on_chunk) on_chunk(received - seen, total);
    seen = received;
  };
  auto reply = fetch_(req);
  if (!reply) return err(std::move(reply).error());
  if (reply->status < 200 || reply->status > 299)
    return err(chain({fmt::format("update download from {} answered HTTP {}", req.url, reply->status)}));
  if (on_complete) on_complete();
  auto sig = minisign::parse_signature(update.signature);
  if (!sig) return err(chain({"invalid update signature", sig.error()}));
  auto verified = minisign::verify(key_, sig.value(), bytes);
  if (!verified) return err(chain({"update signature rejected", verified.error()}));
  return bytes;
}

}  // namespace dhv::launch
