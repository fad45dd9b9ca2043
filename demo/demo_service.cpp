/*
 * Plays the account service with state held in memory: a password yields a challenge, the
 * challenge plus a second code yields a token, and the token opens the account and version routes.
 * Tokens and challenges sit in sets under mu_, shared by the request threads. The offered version
 * is asked of the DemoChannel at each request, so publishing there shows up in the version list
 * and patch notes at once. That channel must outlive this object. Routes are registered before the
 * port is bound and the thread starts.
 */
#include "demo_service.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "port_wait.hpp"

namespace dhv::demo {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Base64 with the URL alphabet and no padding. Six bits at a time leave acc from the top, and
// leftover bits are filled up with zeros: the 16 bits of "Hi" become 18, 6 and 36, which is "SGk".
// Bits already written may shift out of acc without harm, since at most 12 are pending.
std::string base64url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string iso_time(Clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(t));
}

json body_of(const httplib::Request& req) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object. The caller then
  // gets an empty object and answers as it would for missing fields.
  json body = json::parse(req.body, nullptr, false);
  return body.is_object() ? body : json::object();
}

std::string text_of(const json& body, const char* key) {
  auto it = body.find(key);
  // A value of another type counts as missing: the code 246810 sent as a JSON number does not
  // match.
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json kSessionExpired = {
    {"status", 1}, {"code", "invalid_token"}, {"error", "Your session has expired."}};

json patch_note(const char* version, const char* title, Clock::time_point published) {
  return {{"id", version}, {"title", title}, {"version", version}, {"published_at", iso_time(published)}};
}

}  // namespace

DemoService::DemoService(int port, DemoChannel& channel, std::chrono::seconds wait_for_port)
    : port_(port), channel_(channel), server_(std::make_unique<httplib::Server>()) {
  routes();
  // Replies go out as they are written: with Nagle's algorithm every request after the first on a connection
  // waited for the client's delayed acknowledgement (about 40 ms on loopback).
  server_->set_tcp_nodelay(true);
  // Paths only: the version list carries the token in its query.
  server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "dhv-demo-server: %s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
  });
  // A busy port throws here, while thread_ is still empty. Destroying a running std::thread would
  // terminate the process.
  bind_loopback(*server_, port_, wait_for_port,
                fmt::format("cannot listen on 127.0.0.1:{} (is another demo running?)", port_));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

DemoService::~DemoService() {
  // Handlers use this object and the channel, so the thread must end before either goes away. In
  // main the channel is declared first and therefore destroyed last.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string DemoService::origin() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

// A JWT-shaped token (the interface reads its expiry) that is only ever checked against the issued set.
std::string DemoService::issue_token() {
  std::random_device rd;
  // Three 32-bit draws give 24 hex digits in the place of a signature and tell apart tokens issued
  // within the same second.
  std::string nonce = fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 (Clock::now() + std::chrono::hours(24 * 90)).time_since_epoch())
                 .count();
  std::string token = fmt::format("{}.{}.{}", base64url(R"({"alg":"none"})"),
                                  base64url(fmt::format(R"({{"sub":"demo","exp":{}}})", exp)), nonce);
  // Takes mu_ itself, so a handler must release the lock before it calls this: std::mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  tokens_.insert(token);
  last_token_ = token;
  return token;
}

bool DemoService::valid_token(const std::string& token) const {
  std::lock_guard lock(mu_);
  return tokens_.count(token) != 0;
}

void DemoService::routes() {
  account_routes();
  content_routes();
}

void DemoService::account_routes() {
  auto& s = *server_;
  s.Post("/api/account/login", [this](const httplib::Request& req, httplib::Response& res) {
    json body = body_of(req);
    // A renewal carries the current token in the password field and skips the second factor. The
    // old token stays valid until it is logged out.
    if (body.value("renew", false)) {
      if (!valid_token(text_of(body, "password"))) return reply(res, 401, kSessionExpired);
      return reply(res, 200, {{"status", 0}, {"token", issue_token()}});
    }
    if (text_of(body, "email") != kDemoEmail || text_of(body, "password") != kDemoPassword) {
      return reply(res, 401, {{"status", 1}, {"error", "Incorrect email or password."}});
    }
    // The right password earns no token yet, only a challenge that the 2fa route must get back.
    std::random_device rd;
    std::string challenge = fmt::format("challenge-{:08x}{:08x}", rd(), rd());
    {
      std::lock_guard lock(mu_);
      challenges_.insert(challenge);
    }
    reply(res, 200,
          {{"status", 2},
           {"code", "two_factor_required"},
           {"challenge_token", challenge},
           {"methods", {"totp", "email", "backup"}},
           {"method", "totp"},
           {"expires_in", 600}});
  });
  s.Post("/api/account/login/2fa", [this](const httplib::Request& req, httplib::Response& res) {
    json body = body_of(req);
    {
      // The challenge is tested before the code, so an unknown one gets two_factor_expired even
      // with a right code.
      std::lock_guard lock(mu_);
      if (challenges_.count(text_of(body, "challenge_token")) == 0) {
        return reply(res, 401, {{"status", 1}, {"code", "two_factor_expired"}});
      }
    }
    const std::string method = text_of(body, "method");
    const std::string code = text_of(body, "code");
    // A code counts only for its own method: 135790 is refused under totp. A refusal keeps the
    // challenge, so the client can try again with it.
    const bool ok = (method == "totp" && code == kDemoTotpCode) ||
                    (method == "email" && code == kDemoEmailCode) ||
                    (method == "backup" && code == kDemoBackupCode);
    if (!ok) return reply(res, 401, {{"status", 1}, {"error", "That code is not right. Try again."}});
    {
      // Erasing the challenge keeps it from being used again after a login. The lock ends with
      // this block because issue_token takes it again.
      std::lock_guard lock(mu_);
      challenges_.erase(text_of(body, "challenge_token"));
    }
    reply(res, 200, {{"status", 0}, {"token", issue_token()}});
  });
  s.Post("/api/account/login/2fa/email", [](const httplib::Request&, httplib::Response& res) {
    std::fprintf(stderr, "dhv-demo-server: (the demo e-mail code is %s)\n", kDemoEmailCode);
    reply(res, 200, {{"status", 0}, {"code", "two_factor_email_sent"}});
  });
  s.Post("/api/account/logout", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // An unknown or absent token erases nothing and still gets a 200, so logging out twice gives
    // the same answer.
    tokens_.erase(text_of(body_of(req), "token"));
    reply(res, 200, {{"status", 0}});
  });
  s.Get("/api/account/me", [this](const httplib::Request& req, httplib::Response& res) {
    // The header value is looked up whole: a scheme prefix in front of the token would make it
    // unknown.
    const std::string token = req.get_header_value("authorization");
    if (!valid_token(token)) return reply(res, 401, kSessionExpired);
    if (req.get_param_value("launcher_play") == "true") {
      std::lock_guard lock(mu_);
      last_play_token_ = token;
    }
    reply(res, 200, {{"status", 0}, {"username", "Demo Wayfarer"}, {"email", kDemoEmail}});
  });
  s.Get("/api/game/versions", [this](const httplib::Request& req, httplib::Response& res) {
    if (!valid_token(req.get_param_value("token"))) return reply(res, 401, kSessionExpired);
    // Only the version field moves on a publish. The two URLs stay fixed, since the channel picks
    // the manifest behind the same address by what it offers.
    json entry = {{"slug", "dhv"},
                  {"version", channel_.offered()},
                  {"manifest_url", channel_.manifest_url()},
                  {"chunks_url", channel_.chunks_url()}};
    reply(res, 200, {{"status", 0}, {"versions", json::array({entry})}});
  });
  s.Get("/api/account/policies", [this](const httplib::Request& req, httplib::Response& res) {
    if (!valid_token(req.get_header_value("authorization"))) return reply(res, 401, kSessionExpired);
    reply(res, 200, {{"status", 0}, {"policies", json::array()}});
  });
  s.Post("/api/account/policies/accept", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, {{"status", 0}, {"policies", json::array()}});
  });
}

void DemoService::content_routes() {
  auto& s = *server_;
  // Captured by value, as the handlers outlive this call. Dates derived from it stay the same from
  // one request to the next.
  const auto started = Clock::now();
  s.Get("/api/launcher/patch_notes", [this, started](const httplib::Request&, httplib::Response& res) {
    json notes = json::array();
    if (channel_.offered() == kNextVersion) {
      notes.push_back(patch_note(kNextVersion, "Lanterns of the Mire", Clock::now()));
    }
    notes.push_back(patch_note(kFirstVersion, "The Hollow Opens", started - std::chrono::hours(72)));
    reply(res, 200, {{"status", 0}, {"patch_notes", notes}});
  });
  s.Get("/api/launcher/status", [started](const httplib::Request&, httplib::Response& res) {
    const auto starts = started + std::chrono::hours(24 * 6);
    json notice = {{"id", "demo-maintenance"},
                   {"kind", "planned"},
                   {"state", "scheduled"},
                   {"title", "Planned maintenance"},
                   {"summary", "The demo realm rests for a few hours while the lanterns are refilled."},
                   {"starts_at", iso_time(starts)},
                   {"ends_at", iso_time(starts + std::chrono::hours(3))},
                   {"details_url", nullptr},
                   {"affected_game_slugs", {"dhv"}},
                   {"blocks_launch", false},
                   {"updated_at", iso_time(started)}};
    reply(res, 200, {{"status", 0}, {"maintenance_notices", json::array({notice})}});
  });
  s.Get("/api/launcher/update", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.Get("/updates", [this, started](const httplib::Request&, httplib::Response& res) {
    std::string items;
    const char* titles[] = {"The lanterns of Duskhollow are lit", "Welcome to the demo realm",
                            "A word from the cartographers"};
    // Items run from newest to oldest, 30, 60 and 90 hours before the start, and their links
    // /news/1 to /news/3 match the page route below. Titles go in unescaped, so one with an
    // ampersand or a less-than sign would break the XML.
    for (int i = 0; i < 3; ++i) {
      items += fmt::format(
          "<item><title>{}</title><link>{}/news/{}</link><pubDate>{:%a, %d %b %Y %H:%M:%S} "
          "GMT</pubDate></item>",
          titles[i], origin(), i + 1,
          std::chrono::floor<std::chrono::seconds>(started - std::chrono::hours(30 * (i + 1))));
    }
    res.set_content(
        fmt::format("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Duskhollow</title>"
                    "{}</channel></rss>",
                    items),
        "application/rss+xml");
  });
  auto page = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Duskhollow demo</title><p>A page of the demo web site.</p>",
                    "text/html");
  };
  s.Get(R"(/news/\d+)", page);
  s.Get(R"(/community/patch_notes/[^/]+)", page);

  // The control routes take no body, and `curl -X POST` sends a request with neither a body nor a length,
  // which the server's own body reading refuses. So these routes read a body only when the request announces
  // one, and then drop it.
  auto control = [this, &s](const char* path, void (DemoChannel::*action)()) {
    // The parameters of the outer lambda are gone when a request comes, so action is captured by
    // value.
    s.Post(path, [this, action](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& content) {
      if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
        content([](const char*, size_t) { return true; });
      }
      (channel_.*action)();
      reply(res, 200, {{"offered", channel_.offered()}});
    });
  };
  control("/demo/publish", &DemoChannel::publish_next);
  control("/demo/reset", &DemoChannel::reset);
  s.Get("/demo/state", [this](const httplib::Request&, httplib::Response& res) {
    // The channel calls below take the channel's own mutex while mu_ is held. This cannot deadlock
    // as long as the channel never calls into this service with its lock held.
    std::lock_guard lock(mu_);
    reply(res, 200,
          {{"offered", channel_.offered()},
           {"bundle_requests", channel_.requested_bundles()},
           {"last_token", last_token_},
           {"last_play_token", last_play_token_}});
  });
}

}  // namespace dhv::demo
