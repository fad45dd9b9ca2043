// A stand-in for the account service on 127.0.0.1 (ephemeral port): records every request as received
// (method, path, raw query, headers, body) and answers from a script of replies, including redirects and slow
// bodies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/recorded_request.hpp"

namespace dhv::test {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // The status line and headers go out at once; the body only after this delay (a slow body).
  std::chrono::milliseconds body_delay{0};

  static ScriptedReply json(int status, std::string body) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static ScriptedReply redirect(int status, std::string location) {
    ScriptedReply r = json(status, "");
    r.content_type = "text/plain";
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

class FakeAccountService {
 public:
  FakeAccountService();  // listening when constructed
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  int port() const { return port_; }
  std::string origin() const;    // "http://127.0.0.1:<port>"
  std::string api_base() const;  // origin + "/api"

  // Replies are used in order; once the script is empty every request gets the default reply.
  void push_reply(ScriptedReply reply);
  void set_default_reply(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  RecordedRequest last_request() const;  // fails the test when nothing arrived

  // A loopback port that nothing listens on (connections to it are refused).
  static int unused_port();

 private:
  struct Impl;
  ScriptedReply next_reply();
  void record(RecordedRequest r);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::deque<ScriptedReply> script_;
  ScriptedReply default_reply_ = ScriptedReply::json(200, "{}");
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// Answers exactly one connection on 127.0.0.1 with 200 and "{}" and keeps the request's bytes as they
// arrived, for what a parsing server hides (a header with an empty value, header order and letter case).
class RawRequestCapture {
 public:
  RawRequestCapture();
  ~RawRequestCapture();  // waits at most a few seconds for the one connection
  RawRequestCapture(const RawRequestCapture&) = delete;
  RawRequestCapture& operator=(const RawRequestCapture&) = delete;

  std::string api_base() const;  // "http://127.0.0.1:<port>/api"
  std::string bytes();           // the request head and body; waits for the exchange to finish

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::string bytes_;
  std::thread thread_;
};

}  // namespace dhv::test
