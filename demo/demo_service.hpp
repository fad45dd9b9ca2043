// The demo's account service and web site on one loopback origin: a scripted stand-in for the real service
// with one demo account behind a password and a two-factor code, the game version list of the demo channel,
// patch notes, maintenance status, the news feed and an empty self-update feed. A few /demo/ routes let a
// test or a curious player publish the next version and look at what happened.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "demo_channel.hpp"

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

namespace dhv::demo {

inline constexpr const char* kDemoEmail = "demo@duskhollow.test";
inline constexpr const char* kDemoPassword = "wayfarer";
inline constexpr const char* kDemoTotpCode = "246810";
inline constexpr const char* kDemoEmailCode = "135790";
inline constexpr const char* kDemoBackupCode = "DEMO-0001";

class DemoService {
 public:
  // Listens on 127.0.0.1:`port`; throws std::runtime_error when it cannot.
  DemoService(int port, DemoChannel& channel);
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  std::string origin() const;

 private:
  void routes();
  std::string issue_token();
  bool valid_token(const std::string& token) const;
  void account_routes();
  void content_routes();

  int port_;
  DemoChannel& channel_;
  std::unique_ptr<httplib::Server> server_;
  mutable std::mutex mu_;
  std::set<std::string> tokens_;
  std::set<std::string> challenges_;
  std::string last_token_;
  std::string last_play_token_;
  std::thread thread_;
};

}  // namespace dhv::demo
