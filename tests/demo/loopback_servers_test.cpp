// The loopback HTTP servers of the demo and of the tests answer a second request on a kept-alive connection
// at once: their connections have TCP_NODELAY, so no reply waits for the client's delayed acknowledgement.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "demo_channel.hpp"
#include "demo_service.hpp"
#include "support/fake_account_service.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/socket_probe.hpp"

namespace dhv::demo {
namespace {

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
}

TEST(LoopbackServers, ConnectionsSendWithoutDelay) {
  test::TempDir dir;
  test::TestHttpServer files;
  files.serve_content("/small", "x", "text/plain");
  ChannelOptions options;
  options.data_dir = dir.path();
  options.file_count = 2;
  options.max_file_size = 4096;
  // Ports nothing listens on right now; the fixed ports of the demo stay free for a demo that may be running.
  options.patch_port = test::FakeAccountService::unused_port();
  DemoChannel channel(options);
  DemoService service(test::FakeAccountService::unused_port(), channel, std::chrono::seconds(5));
  const int service_port = std::stoi(service.origin().substr(service.origin().rfind(':') + 1));

  struct Case {
    const char* server;
    int port;
    std::string path;
  };
  const Case cases[] = {
      {"test file server", files.port(), "/small"},
      {"demo patch server", options.patch_port, "/local.manifest"},
      {"demo account service", service_port, "/api/launcher/status"},
  };
  for (const auto& c : cases) {
    test::HeldConnection client(c.port, get(c.path));
    EXPECT_EQ(test::server_side_nodelay(c.port, client), std::optional<bool>(true)) << c.server;
  }
}

}  // namespace
}  // namespace dhv::demo
