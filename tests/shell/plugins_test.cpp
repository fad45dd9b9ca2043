// The opener's "reveal an item in its folder": only ever a folder, only for an existing item named by an
// absolute path.
#include "shell/plugins.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "shell/test_responder.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace dhv::shell {
namespace {

namespace fs = std::filesystem;

// Stands in for the desktop: it records what the handler asks to open and reports success. A wrong
// request therefore leaves a trace in urls or folders instead of failing unnoticed.
class FakeHost : public PluginHost {
 public:
  void emit(std::string_view, const OJson&) override {}
  Result<void, std::string> open_url(const std::string& url) override {
    urls.push_back(url);
    return {};
  }
  Result<void, std::string> open_folder(const std::string& folder) override {
    folders.push_back(folder);
    return {};
  }
  void exit_process(int) override {}
  void restart_process() override {}
  const AppConfig& app_config() const override { return config; }
  std::pair<int, int> window_inner_size() override { return {970, 700}; }
  std::string window_title() override { return ""; }

  AppConfig config;
  std::vector<std::string> urls, folders;
};

TEST(Reveal, ShowsOnlyTheFolderOfAnExistingItem) {
  test::TempDir tmp;
  // Expected folders are compared as text, so links in the temporary path are resolved first.
  const std::string dir = fs::canonical(tmp.path()).string();
  fs::create_directories(dir + "/sub");
  std::ofstream(dir + "/file.txt") << "x";
  // Following this link finds nothing, so a plain exists() would call it missing. The handler has
  // to look at the link itself to accept it.
  fs::create_symlink(dir + "/nowhere", dir + "/dangling");

  // The answer is the item's parent, so "/sub/" with its trailing slash still gives dir, not sub.
  // "/" has no parent and is refused. Paths with "..", "." or a double slash are refused even
  // where they lead to an existing file: the path must already be in its plain form.
  struct Case {
    std::string path;
    std::optional<std::string> folder;  // none: refused
  } cases[] = {
      {dir + "/file.txt", dir},
      {dir + "/sub", dir},
      {dir + "/sub/", dir},
      {dir + "/dangling", dir},  // the link is the item; it lies in its folder
      {dir, fs::path(dir).parent_path().string()},
      {"/etc", "/"},
      {"/etc/passwd/x", std::nullopt},  // the parent is a file, never opened
      {"javascript://x/alert(1)//y", std::nullopt},
      {"smb://host/share/x", std::nullopt},
      {"file:///etc/passwd/x", std::nullopt},
      {"https://example.com/a", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"etc/passwd", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {dir + "/missing", std::nullopt},
      {dir + "/sub/../file.txt", std::nullopt},
      {dir + "/./file.txt", std::nullopt},
      {dir + "//file.txt", std::nullopt},
      {dir + "/file.txt" + std::string(1, '\0') + "/x", std::nullopt},
  };
  // In the last case a zero byte follows the name of an existing file. A system call would stop
  // reading there and find file.txt, so the handler must refuse the path before using it as a C
  // string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeHost host;
    auto reply = std::make_shared<test::RecordingResponder>();
    // True is expected for refused paths too: it says that the call was taken up, while success or
    // refusal travels through the responder.
    ASSERT_TRUE(handle_plugin_call("plugin:opener|reveal_item_in_dir", Json{{"path", c.path}}, host, *reply));
    auto answer = reply->wait();
    ASSERT_TRUE(answer);
    // No case may reach open_url, so a path that looks like a link, such as the https one, is
    // refused rather than handed to a browser.
    EXPECT_TRUE(host.urls.empty());
    if (c.folder) {
      EXPECT_TRUE(answer->ok());
      EXPECT_EQ(host.folders, std::vector<std::string>{*c.folder});
    } else {
      ASSERT_FALSE(answer->ok());
      EXPECT_TRUE(answer->error().get<std::string>().starts_with("Cannot reveal ")) << answer->error();
      EXPECT_TRUE(host.folders.empty());
    }
  }
}

// A text from the page is outside input (a feed's link, a server's error): it never starts a log line.
TEST(PageLog, ControlCharactersAreEscapedSoNoLineCanBeForged) {
  // Has the exact shape of a line that log::format_line writes, so after a raw line break it would
  // pass for a genuine record.
  const std::string forged = "[2026-03-07][18:05:09][INFO][dhv::launch::updater] Installed update 9.9.9";
  struct Case {
    std::string message, location;
    std::string logged, target;
  };
  const Case cases[] = {
      {"Failed to open link: https://x/\n" + forged, "", "Failed to open link: https://x/\\n" + forged,
       "webview"},
      {"a\r\x1b[2Jb\tc\x7f", "", "a\\r\\u{1b}[2Jb\\tc\\u{7f}", "webview"},
      {"next \xC2\x85line", "", "next \\u{85}line", "webview"},
      {"plain \"text\" \\ stays", "main\n" + forged, "plain \"text\" \\ stays", "webview:main\\n" + forged},
      {"caf\xC3\xA9", "open (x.js:1:2)", "caf\xC3\xA9", "webview:open (x.js:1:2)"},
  };
  for (const auto& c : cases) {
    // Created anew for each case and before the call, so lines() holds only the record of that
    // case.
    test::LogCapture capture;
    FakeHost host;
    test::RecordingResponder reply;
    Json args = {{"level", 5}, {"message", c.message}};
    // An empty location is left out of the call altogether, which gives the bare target "webview"
    // without a colon.
    if (!c.location.empty()) args["location"] = c.location;
    ASSERT_TRUE(handle_plugin_call("plugin:log|log", args, host, reply));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(lines[0].message, c.logged);
    EXPECT_EQ(lines[0].target, c.target);
  }
}

}  // namespace
}  // namespace dhv::shell
