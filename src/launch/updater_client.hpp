// The self-update client: asks the update endpoint whether another launcher version is offered, downloads it
// and hands its bytes back only after their minisign signature verified against the configured public key.
//
// Endpoint answer: HTTP 204 = nothing offered; HTTP 200 = a JSON object {"version", "url", "signature",
// optional "notes" and "pub_date"}, where "signature" is the minisign signature text (or that text as
// base64).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "platform/minisign.hpp"
#include "platform/result.hpp"
#include "platform/semver.hpp"

namespace dhv::launch {

// The largest answer taken from the update endpoint: a small JSON object.
inline constexpr std::uint64_t kUpdateFeedMaxBytes = std::uint64_t{1} << 20;
// The largest launcher download taken. The whole download is held in memory until its signature is checked;
// the launcher's AppImage is a fraction of this.
inline constexpr std::uint64_t kUpdateDownloadMaxBytes = std::uint64_t{512} << 20;

struct UpdaterConfig {
  // Tried in order until one answers; "{{target}}" and "{{current_version}}" are filled in, also URL-encoded.
  std::vector<std::string> endpoints;
  std::string pubkey;           // minisign public key (the configuration's base64 line, or a key file text)
  std::string current_version;  // the running version, a semantic version
  std::string target = "linux-x86_64";
  std::string user_agent;  // empty: "dhv-updater/<current_version>"
  std::string accept = "application/octet-stream";
  std::uint64_t max_download_bytes = kUpdateDownloadMaxBytes;  // more fails the download
};

// The build's configuration: the configured update endpoint, the embedded key and version.
UpdaterConfig default_updater_config();

struct OfferedUpdate {
  std::string version;          // as the endpoint wrote it
  std::string current_version;  // the running version
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// One GET as the client needs it. With `on_body` set the body is streamed to it (false ends the transfer) and
// `on_progress` sees the bytes so far and the announced Content-Length after each piece. A body of more than
// `max_bytes` (after decoding) fails the fetch.
struct UpdateFetch {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool accept_encoding = false;
  std::uint64_t max_bytes = kUpdateFeedMaxBytes;
  std::function<bool(std::string_view piece)> on_body;
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  // Sees the final status before any body; false ends the transfer.
  std::function<bool(long status)> on_head;
};
struct UpdateFetchReply {
  long status = 0;
  std::string body;  // empty when streamed
};
using UpdateFetcher = std::function<Result<UpdateFetchReply, ErrorChain>(const UpdateFetch&)>;

// The real transport: https anywhere, plain http only to this machine.
UpdateFetcher default_update_fetcher();

// Replaces the two placeholders (plain and URL-encoded) with the URL-encoded values.
std::string fill_endpoint(std::string url, std::string_view target, std::string_view current_version);

class Updater {
 public:
  // Fails when the running version is not a semantic version, no endpoint is configured or the public key
  // does not parse: without a key nothing could ever be installed.
  static Result<Updater, ErrorChain> build(UpdaterConfig config, UpdateFetcher fetch = {});

  // None when the endpoint offers nothing or only the running version.
  Result<std::optional<OfferedUpdate>, ErrorChain> check() const;

  // `on_chunk` sees each received piece's length and the Content-Length (none when absent); `on_complete`
  // runs once the body is in, before the signature is checked.
  using OnChunk = std::function<void(std::uint64_t piece_len, std::optional<std::uint64_t> content_length)>;
  Result<std::vector<std::uint8_t>, ErrorChain> download(const OfferedUpdate& update, const OnChunk& on_chunk,
                                                         const std::function<void()>& on_complete) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, SemVer running, minisign::PublicKey key, UpdateFetcher fetch)
      : config_(std::move(config)), running_(std::move(running)), key_(key), fetch_(std::move(fetch)) {}
  Result<std::optional<OfferedUpdate>, ErrorChain> check_endpoint(const std::string& endpoint) const;

  UpdaterConfig config_;
  SemVer running_;
  minisign::PublicKey key_;
  UpdateFetcher fetch_;
};

}  // namespace dhv::launch
