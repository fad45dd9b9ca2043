// The update endpoint has one source: what the embedded application configuration names is what the updater
// asks on the wire.
#include <gtest/gtest.h>

#include "launch/updater_client.hpp"
#include "shell/app_context.hpp"
#include "support/fake_app.hpp"
#include "support/minisign_tool.hpp"

namespace dhv {
namespace {

TEST(UpdateEndpoint, TheUpdaterAsksWhatTheConfigurationNames) {
  auto ctx = shell::build_app_context();
  ASSERT_TRUE(ctx) << ctx.error();
  const shell::AppConfig& app = ctx.value().config;
  ASSERT_EQ(app.updater.endpoints.size(), 1u);

  launch::UpdaterConfig config = launch::default_updater_config();
  EXPECT_EQ(config.endpoints, app.updater.endpoints);
  EXPECT_EQ(config.pubkey, app.updater.pubkey);
  EXPECT_EQ(config.current_version, app.version);

  // The request that goes out: the configured endpoint with its placeholders filled, nothing else.
  test::TempDir dir;
  config.pubkey = test::MinisignKey(dir.path()).public_key_config();
  std::vector<std::string> asked;
  auto updater = launch::Updater::build(config, [&](const launch::UpdateFetch& f) {
    asked.push_back(f.url);
    return Result<launch::UpdateFetchReply, ErrorChain>(launch::UpdateFetchReply{204, ""});
  });
  ASSERT_TRUE(updater.ok());
  ASSERT_TRUE(updater->check().ok());
  const std::string expected = launch::fill_endpoint(app.updater.endpoints[0], "linux-x86_64", app.version);
  EXPECT_EQ(asked, std::vector<std::string>{expected});
  EXPECT_EQ(expected.find("{{"), std::string::npos);
  EXPECT_NE(expected.find("current_version=0.27.3"), std::string::npos);
}

}  // namespace
}  // namespace dhv
