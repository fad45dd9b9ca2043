/*
 * Runs two loopback HTTP endpoints for tests: a full httplib server that answers from a queue, and
 * a raw socket that takes one connection and keeps its bytes. In the first, one handler records
 * the request and then takes the next reply, so a test queues replies before the client calls and
 * reads the requests afterwards. Server threads and the test thread meet in the queue, the default
 * reply and the request list, all behind one mutex. The raw capture has no lock: its worker writes
 * the bytes last, and joining that thread is what makes them readable.
 */
#include "support/fake_account_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <stdexcept>

namespace dhv::test {

struct FakeAccountService::Impl {
  httplib::Server server;
  // Written by the destructor and read by a delayed body on a server thread, hence atomic.
  std::atomic<bool> stopping{false};
};

FakeAccountService::FakeAccountService() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // Recorded before a reply is chosen, so a client that has its answer can rely on the request
    // being in requests().
    record(recorded_request(req));

    ScriptedReply reply = next_reply();
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    if (reply.body_delay.count() == 0) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // The provider runs after this handler has returned and sits in a copyable std::function, so
    // the body lives in a shared_ptr instead of a local or a moved-in string.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const auto due = std::chrono::steady_clock::now() + reply.body_delay;
    res.set_content_provider(
        body->size(), reply.content_type,
        [this, body, due](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // Waits in 10 ms steps rather than one long sleep, so a shutdown or a client that went
          // away ends the wait early; returning false aborts the response.
          while (std::chrono::steady_clock::now() < due) {
            if (impl_->stopping.load() || !sink.is_writable()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          sink.write(body->data() + offset, length);
          return true;
        });
  };
  auto& s = impl_->server;
  // One request per connection: a kept-alive idle connection would hold stop() for the keep-alive time-out.
  s.set_keep_alive_max_count(1);
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake account service: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAccountService::~FakeAccountService() {
  // Set before stop(): a body still waiting for its delay occupies a server thread, and the join
  // below would otherwise last as long as that delay.
  impl_->stopping.store(true);
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeAccountService::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}
std::string FakeAccountService::api_base() const {
  return origin() + "/api";
}

void FakeAccountService::push_reply(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

void FakeAccountService::set_default_reply(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  default_reply_ = std::move(reply);
}

std::vector<RecordedRequest> FakeAccountService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest FakeAccountService::last_request() const {
  std::lock_guard lock(mu_);
  // EXPECT does not leave the function, so an empty record is returned and the test goes on after
  // the failure.
  EXPECT_FALSE(requests_.empty()) << "no request reached the fake account service";
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

ScriptedReply FakeAccountService::next_reply() {
  std::lock_guard lock(mu_);
  // The default is copied and stays for later requests, while a scripted reply is moved out and
  // used once.
  if (script_.empty()) return default_reply_;
  ScriptedReply r = std::move(script_.front());
  script_.pop_front();
  return r;
}

void FakeAccountService::record(RecordedRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

int FakeAccountService::unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 9;  // discard port: nothing listens there on a test machine
  // The zeroed port asks the kernel for a free one, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 9;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);  // bound but never listening, and now closed: connections are refused
  return port;
}

RawRequestCapture::RawRequestCapture() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 1) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw request capture: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The socket already listens here, so a client may connect before the worker reaches accept.
  thread_ = std::thread([this] {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string data;
    char buf[4096];
    for (;;) {
      // Checks for completeness before reading more. With the blank line found at 100 and a
      // Content-Length of 5, reading ends once 109 bytes are in; without that header, the blank
      // line ends the request.
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t body = 0;
        // Only this copy is lowercased for the search; the captured bytes keep their letter case.
        std::string lower = data.substr(0, head_end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
          // 17 is the length of the search text, CR and LF included, so the number parsed starts
          // right after the colon.
          body = std::stoul(lower.substr(at + 17));
        }
        if (data.size() >= head_end + 4 + body) break;
      }
      pollfd q{fd, POLLIN, 0};
      // A sender silent for five seconds ends the reading, but what arrived is still answered and
      // kept.
      if (::poll(&q, 1, 5000) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    static constexpr std::string_view kReply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
        "close\r\n\r\n{}";
    (void)!::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
    ::close(fd);
    bytes_ = std::move(data);
  });
}

RawRequestCapture::~RawRequestCapture() {
  // Joined before the close because the worker polls and accepts on this descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string RawRequestCapture::api_base() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api";
}

std::string RawRequestCapture::bytes() {
  if (thread_.joinable()) thread_.join();
  return bytes_;
}

}  // namespace dhv::test
