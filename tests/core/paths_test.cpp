/*
 * Checks where the launcher keeps its data: beside its AppImage or executable when that folder is
 * usable, otherwise in the per-user data directory. Each test builds a temporary tree, points the
 * environment and the fake app's executable path into it, and compares the folder or the exact
 * error text. The chosen folder is cached for the whole process, so the fixture resets it around
 * each test; most tests call resolve_install_dir, which works the answer out afresh, while
 * get_install_dir goes through the cache. Game folders are derived from the cached one, and the
 * write probe is also tested by itself.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "core/preflight.hpp"
#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;

namespace dhv::core {
namespace {

// This executable's own folder: an APPDIR there makes an APPIMAGE variable this process's own, as when the
// launcher runs from the image mounted there.
std::string own_mount() {
  return fs::canonical("/proc/self/exe").parent_path().string();
}

// The home folder from the password database for the effective user, or empty if there is no
// entry. It gives the expected value when HOME cannot be used.
std::string password_home() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_dir : "";
}

// Creates missing parent folders first; an existing file is emptied before the content is written.
void touch(const fs::path& p, const std::string& content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

class PathsTest : public ::testing::Test {
 protected:
  // The starting point has no APPIMAGE, so the executable's folder is considered first. APPDIR
  // already names this test's own folder, so a test that sets APPIMAGE has it accepted as the
  // launcher's own image.
  void SetUp() override {
    testing_only::reset_app_data_dir();
    touch(tmp / "blocker");
    fs::create_directories(tmp / "image");
    fs::create_directories(tmp / "owd");
    set("XDG_DATA_HOME", (tmp / "xdg").string());
    set("HOME", (tmp / "home").string());
    set("APPIMAGE", std::nullopt);
    set("OWD", std::nullopt);
    set("APPDIR", own_mount());
  }
  void TearDown() override { testing_only::reset_app_data_dir(); }

  // The ScopedEnv is kept in envs because a local one would end, and its setting with it, as soon
  // as this function returned.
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
  // A launcher.db decides first, searched in the order image, owd, data. With none, the image's
  // folder is used if it can be written, else the data directory: the fourth row shows that owd is
  // not picked merely for being writable. A bare file name has no folder, so the image drops out
  // as a candidate.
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
    // A new tree for each row, so a launcher.db or a data directory left by an earlier row cannot
    // influence the choice.
    test::TempDir t;
    auto dir_of = [&](const std::string& n) {
      return n == "image" ? t / "image" : n == "owd" ? t / "owd" : t / "xdg" / "dhv";
    };
    touch(t / "blocker");
    fs::create_directories(t / "image");
    fs::create_directories(t / "owd");
    for (auto& d : c.dbs) touch(dir_of(d) / "launcher.db");
    test::ScopedEnv xdg("XDG_DATA_HOME", (t / "xdg").string());
    // The leading '=' is stripped and the rest used as it stands; other values become absolute
    // paths inside this row's tree.
    test::ScopedEnv img("APPIMAGE", c.appimage[0] == '=' ? c.appimage.substr(1) : (t / c.appimage).string());
    test::ScopedEnv owd("OWD", c.owd ? std::optional((t / "owd").string()) : std::nullopt);
    auto got = resolve_install_dir(app);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, dir_of(c.want));
    EXPECT_TRUE(fs::is_directory(*got));
    // The folder is tested by writing a probe file, which must be gone again afterwards.
    EXPECT_FALSE(fs::exists(*got / kWriteProbeName));
  }
}

TEST_F(PathsTest, ExecutableDirectoryOrDataDirectory) {
  app.exe = tmp / "image" / "dhv_launcher";
  EXPECT_EQ(resolve_install_dir(app).value(), tmp / "image");
  EXPECT_FALSE(fs::exists(data()));  // nothing created when the executable's directory is used

  // The executable's folder cannot exist here, so the choice falls to the data directory, which is
  // created on the way.
  app.exe = blocked() / "dhv_launcher";
  EXPECT_EQ(resolve_install_dir(app).value(), data());
  EXPECT_TRUE(fs::is_directory(data()));
}

TEST_F(PathsTest, ResolveFailures) {
  // Failing to learn the executable's path is an error in itself; there is no fallback to the data
  // directory.
  app.exe_error = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(resolve_install_dir(app).error(),
            "Failed to resolve launcher binary path: No such file or directory (os error 2)");

  app.exe_error = {};
  // Both choices now lie below a regular file, so creating the last one fails with ENOTDIR, and
  // the error names the data directory, not the executable's.
  app.exe = blocked() / "dhv_launcher";
  set("XDG_DATA_HOME", (tmp / "blocker" / "xdg").string());
  EXPECT_EQ(resolve_install_dir(app).error(), "Failed to create install dir " +
                                                  (tmp / "blocker/xdg/dhv").string() +
                                                  ": Not a directory (os error 20)");
}

TEST_F(PathsTest, InstallDirIsCachedOnSuccessOnly) {
  app.exe_error = std::make_error_code(std::errc::permission_denied);
  EXPECT_FALSE(get_install_dir(app).ok());
  // The failed attempt must leave the cache empty, or the corrected path below would never be
  // tried.
  EXPECT_FALSE(app_data_dir().has_value());

  app.exe_error = {};
  app.exe = tmp / "image" / "dhv_launcher";
  EXPECT_EQ(get_install_dir(app).value(), tmp / "image");
  // Both inputs now point to owd. Getting the old folder back shows that the stored answer is used
  // and the environment is not consulted again.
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
  // An empty variable counts as unset, but a relative XDG_DATA_HOME is taken as given. The order
  // is XDG_DATA_HOME, then HOME with .local/share, then the password database.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/dhv"},
      {"relative", "/home/u", "relative/dhv"},
      {"", "/home/u", "/home/u/.local/share/dhv"},
      {std::nullopt, "/home/u", "/home/u/.local/share/dhv"},
      // Without HOME the password database names the home folder: never a folder under /tmp.
      {"", std::nullopt, password_home() + "/.local/share/dhv"},
      {"/x/\xff", "/home/\xfe", password_home() + "/.local/share/dhv"},  // not UTF-8 counts as unset
  };
  // Without a password entry the last two rows would expect "/.local/share/dhv", so the test stops
  // here instead of comparing against that.
  ASSERT_FALSE(password_home().empty());
  for (const auto& c : cases) {
    test::ScopedEnv x("XDG_DATA_HOME", c.xdg);
    test::ScopedEnv h("HOME", c.home);
    EXPECT_EQ(xdg_data_dir().value(), fs::path(c.want));
  }
}

TEST_F(PathsTest, GameDirValidatesSlug) {
  // Dots are allowed inside a slug and at its start, as long as no two stand together.
  app.exe = tmp / "image" / "dhv_launcher";
  for (std::string ok : {"dhv", "dhv_ptr", "v1.2", ".hidden"}) {
    EXPECT_EQ(get_game_dir(app, ok).value(), tmp / "image" / ok);
  }
  EXPECT_EQ(get_game_dir(app, "").error(), "Game slug is empty");
  // Separators of either kind, a lone dot, two dots in a row even inside a name, and an embedded
  // NUL are refused, since the slug becomes one path component. The length 5 keeps the NUL and the
  // x after it in the string.
  for (std::string bad :
       std::vector<std::string>{"a/b", "a\\b", "..", "x..y", ".", "/", std::string("dhv\0x", 5)}) {
    EXPECT_EQ(get_game_dir(app, bad).error(), "Invalid game slug: " + bad);
  }
  // get_game_dir only computes the path; creating the folder is left to the caller.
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

  // The probe does not create a missing folder, and the error names the probe file, not the
  // folder.
  auto missing = write_probe(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), PatchError::Kind::NotFound);
  EXPECT_EQ(missing.error().to_string(), "Not found: cannot write to " +
                                             (tmp / "missing" / kWriteProbeName).string() +
                                             " (No such file or directory (os error 2))");
  EXPECT_EQ(write_probe(tmp / "blocker").error().kind(), PatchError::Kind::Io);  // ENOTDIR
}

// The AppImage runtime exports APPIMAGE and APPDIR to every descendant. A launcher started from another
// AppImage program (a terminal, say) must neither install beside that program nor take it for itself.
TEST_F(PathsTest, OnlyTheAppImageThisLauncherRunsFromIsOurs) {
  // The two outcomes are kept apart: the executable sits in owd, while the folder of the foreign
  // image holds a launcher.db that would win if APPIMAGE were believed.
  app.exe = tmp / "owd" / "dhv_launcher";
  fs::create_directories(tmp / "apps");
  touch(tmp / "apps" / "launcher.db");
  const std::string tool = (tmp / "apps" / "SomeTool.AppImage").string();
  set("APPIMAGE", tool);
  struct Case {
    const char* name;
    std::optional<std::string> appdir;
    bool ours;
  } cases[] = {
      {"mount of this executable", own_mount(), true},
      {"mount given with a trailing slash", own_mount() + "/", true},
      {"another program's mount", (tmp / "apps").string(), false},
      {"no APPDIR", std::nullopt, false},
      {"empty APPDIR", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv appdir("APPDIR", c.appdir);
    // APPIMAGE has the same value in every row, so APPDIR alone decides. Both the detection and
    // the folder chosen from it are checked, since each could go wrong separately.
    EXPECT_EQ(running_appimage(), c.ours ? std::optional(fs::path(tool)) : std::nullopt);
    EXPECT_EQ(resolve_install_dir(app).value(), c.ours ? tmp / "apps" : tmp / "owd");
  }
}

// launcher.db holds the player's tokens, the data directory the managed umu-run and the Wine prefixes: a
// folder that another user owns or can write is never chosen, and never created through.
TEST_F(PathsTest, FoldersOthersCanWriteOrOwnAreNeverChosen) {
  app.exe = tmp / "image" / "dhv_launcher";
  // An explicit chmod, because the mode given when creating a folder is reduced by the umask.
  ASSERT_EQ(::chmod((tmp / "image").c_str(), 0777), 0);
  EXPECT_EQ(resolve_install_dir(app).value(), data());  // a shared folder beside the executable is skipped
  // The first call created the data directory; the second must accept the one that now exists.
  EXPECT_EQ(resolve_install_dir(app).value(), data());
  const auto mode = fs::status(data()).permissions();
  // The new folder must give group and others no access at all: 0700 passes, 0755 would not.
  EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // The sticky bit does not help: it limits deleting other users' files, not adding new ones. With
  // the executable's folder blocked too, nothing is left to choose and the call fails.
  ASSERT_EQ(::chmod(data().c_str(), 01777), 0);
  app.exe = blocked() / "dhv_launcher";
  EXPECT_EQ(resolve_install_dir(app).error(), "Failed to create install dir " + data().string() + ": " +
                                                  data().string() +
                                                  " can be written by other users (mode 1777)");

  fs::remove_all(data());
  // The link leads to owd, an ordinary private folder, so the refusal is about the link itself and
  // not its target.
  fs::create_directory_symlink(tmp / "owd", data());
  EXPECT_EQ(resolve_install_dir(app).error(), "Failed to create install dir " + data().string() + ": " +
                                                  data().string() + " is a symbolic link");

  // A launcher.db in a shared folder beside the image is not taken, and the log says where it was left.
  fs::remove(data());
  // The image folder still has mode 0777 from above, so its launcher.db would be found but must be
  // passed over.
  touch(tmp / "image" / "launcher.db");
  set("APPIMAGE", (tmp / "image" / "dhv.AppImage").string());
  // Capturing starts just before the call, so the count of one covers that call alone.
  test::LogCapture logs;
  EXPECT_EQ(resolve_install_dir(app).value(), data());
  EXPECT_EQ(logs.count(log::Level::Warn,
                       "Not using the launcher.db in " + log::quoted((tmp / "image").native()) + ": " +
                           (tmp / "image").string() + " can be written by other users (mode 777)"),
            1u);
  set("APPIMAGE", std::nullopt);

  // The checks above have already run; without root only the ownership cases below are skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  fs::remove_all(data());
  fs::create_directories(data());
  ASSERT_EQ(::chown(data().c_str(), 65534, 65534), 0);
  EXPECT_EQ(resolve_install_dir(app).error(), "Failed to create install dir " + data().string() + ": " +
                                                  data().string() + " belongs to another user (uid 65534)");
  // Back to an ordinary mode, so ownership is the only reason left to refuse this folder. The data
  // directory still belongs to the other user, so neither choice remains.
  ASSERT_EQ(::chmod((tmp / "image").c_str(), 0755), 0);
  ASSERT_EQ(::chown((tmp / "image").c_str(), 65534, 65534), 0);
  app.exe = tmp / "image" / "dhv_launcher";
  EXPECT_FALSE(resolve_install_dir(app).ok());  // their folder beside the executable is not taken either
}

}  // namespace
}  // namespace dhv::core
