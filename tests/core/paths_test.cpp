#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "core/preflight.hpp"
#include "support/fake_app.hpp"

namespace fs = std::filesystem;

namespace dhv::core {
namespace {

void touch(const fs::path& p, const std::string& content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_only::reset_app_data_dir();
    touch(tmp / "blocker");
    fs::create_directories(tmp / "image");
    fs::create_directories(tmp / "owd");
    set("XDG_DATA_HOME", (tmp / "xdg").string());
    set("HOME", (tmp / "home").string());
    set("APPIMAGE", std::nullopt);
    set("OWD", std::nullopt);
  }
  void TearDown() override { testing_only::reset_app_data_dir(); }

  void set(const std::string& name, std::optional<std::string> value) {
    envs.push_back(std::make_unique<test::ScopedEnv>(name, std::move(value)));
  }
  fs::path data() const { return tmp / "xdg" / "dhv"; }
  // No one can write there, root included: its would-be parent is a regular file.
  fs::path blocked() const { return tmp / "blocker" / "dir"; }

  test::TempDir tmp;
  test::FakeApp app;
  std::vector<std::unique_ptr<test::ScopedEnv>> envs;
};

TEST_F(PathsTest, AppImageChoosesByEnvironment) {
  struct Case {
    const char* name;
    std::string appimage;  // relative to tmp unless it starts with '='
    bool owd;
    std::vector<std::string> dbs;  // candidates holding launcher.db
    std::string want;              // "image", "owd" or "data"
  };
  const Case cases[] = {
      {"image holds db", "image/dhv.AppImage", true, {"image", "owd", "data"}, "image"},
      {"only owd holds db", "image/dhv.AppImage", true, {"owd"}, "owd"},
      {"first run next to image", "image/dhv.AppImage", true, {}, "image"},
      {"image not writable, no db", "blocker/dir/dhv.AppImage", true, {}, "data"},
      {"image not writable, data holds db", "blocker/dir/dhv.AppImage", true, {"data"}, "data"},
      {"bare file name, owd holds db", "=dhv.AppImage", true, {"owd"}, "owd"},
      {"bare file name, no owd", "=dhv.AppImage", false, {}, "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir t;
    auto dir_of = [&](const std::string& n) {
      return n == "image" ? t / "image" : n == "owd" ? t / "owd" : t / "xdg" / "dhv";
    };
    touch(t / "blocker");
    fs::create_directories(t / "image");
    fs::create_directories(t / "owd");
    for (auto& d : c.dbs) touch(dir_of(d) / "launcher.db");
    test::ScopedEnv xdg("XDG_DATA_HOME", (t / "xdg").string());
    test::ScopedEnv img("APPIMAGE", c.appimage[0] == '=' ? c.appimage.substr(1) : (t / c.appimage).string());
    test::ScopedEnv owd("OWD", c.owd ? std::optional((t / "owd").string()) : std::nullopt);
    auto got = resolve_install_dir(app);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, dir_of(c.want));
    EXPECT_TRUE(fs::is_directory(*got));
    EXPECT_FALSE(fs::exists(*got / kWriteProbeName));
  }
}

TEST_F(PathsTest, ExecutableDirectoryOrDataDirectory) {
  app.exe = tmp / "image" / "dhv_launcher";
  EXPECT_EQ(resolve_install_dir(app).value(), tmp / "image");
  EXPECT_FALSE(fs::exists(data()));  // nothing created when the executable's directory is used

  app.exe = blocked() / "dhv_launcher";
  EXPECT_EQ(resolve_install_dir(app).value(), data());
  EXPECT_TRUE(fs::is_directory(data()));
}

TEST_F(PathsTest, ResolveFailures) {
  app.exe_error = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(resolve_install_dir(app).error(),
            "Failed to resolve launcher binary path: No such file or directory (os error 2)");

  app.exe_error = {};
  app.exe = blocked() / "dhv_launcher";
  set("XDG_DATA_HOME", (tmp / "blocker" / "xdg").string());
  EXPECT_EQ(resolve_install_dir(app).error(), "Failed to create install dir " +
                                                  (tmp / "blocker/xdg/dhv").string() +
                                                  ": Not a directory (os error 20)");
}

TEST_F(PathsTest, InstallDirIsCachedOnSuccessOnly) {
  app.exe_error = std::make_error_code(std::errc::permission_denied);
  EXPECT_FALSE(get_install_dir(app).ok());
  EXPECT_FALSE(app_data_dir().has_value());

  app.exe_error = {};
  app.exe = tmp / "image" / "dhv_launcher";
  EXPECT_EQ(get_install_dir(app).value(), tmp / "image");
  app.exe = tmp / "owd" / "dhv_launcher";
  set("APPIMAGE", (tmp / "owd" / "x.AppImage").string());
  EXPECT_EQ(get_install_dir(app).value(), tmp / "image");
  EXPECT_EQ(app_data_dir(), tmp / "image");
}

TEST_F(PathsTest, XdgDataDirByEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/dhv"},
      {"relative", "/home/u", "relative/dhv"},
      {"", "/home/u", "/home/u/.local/share/dhv"},
      {std::nullopt, "/home/u", "/home/u/.local/share/dhv"},
      {"", std::nullopt, "/tmp/.local/share/dhv"},
      {"/x/\xff", "/home/\xfe", "/tmp/.local/share/dhv"},  // not UTF-8 counts as unset
  };
  for (const auto& c : cases) {
    test::ScopedEnv x("XDG_DATA_HOME", c.xdg);
    test::ScopedEnv h("HOME", c.home);
    EXPECT_EQ(xdg_data_dir(), fs::path(c.want));
  }
}

TEST_F(PathsTest, GameDirValidatesSlug) {
  app.exe = tmp / "image" / "dhv_launcher";
  for (std::string ok : {"dhv", "dhv_ptr", "v1.2", ".hidden"}) {
    EXPECT_EQ(get_game_dir(app, ok).value(), tmp / "image" / ok);
  }
  EXPECT_EQ(get_game_dir(app, "").error(), "Game slug is empty");
  for (std::string bad :
       std::vector<std::string>{"a/b", "a\\b", "..", "x..y", ".", "/", std::string("dhv\0x", 5)}) {
    EXPECT_EQ(get_game_dir(app, bad).error(), "Invalid game slug: " + bad);
  }
  EXPECT_FALSE(fs::exists(tmp / "image" / "dhv"));
}

TEST_F(PathsTest, GameDirPassesInstallDirError) {
  app.exe_error = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(get_game_dir(app, "dhv").error(),
            "Failed to resolve launcher binary path: No such file or directory (os error 2)");
}

TEST_F(PathsTest, WriteProbe) {
  EXPECT_TRUE(write_probe(tmp.path()).ok());
  EXPECT_FALSE(fs::exists(tmp / kWriteProbeName));

  auto missing = write_probe(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), PatchError::Kind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "Not found: cannot write to " +
                                             (tmp / "missing" / kWriteProbeName).string() +
                                             " (No such file or directory (os error 2))");
  EXPECT_EQ(write_probe(tmp / "blocker").error().kind(), PatchError::Kind::Io);  // ENOTDIR
}

}  // namespace
}  // namespace dhv::core
