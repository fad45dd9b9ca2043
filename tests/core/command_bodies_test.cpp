// The settings, game-state and folder commands: stored defaults, game states read from disk or stored, and
// refused slugs.
#include "core/command_bodies.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/database.hpp"
#include "core/log_dir_in_use.hpp"
#include "core/paths.hpp"
#include "support/fake_app.hpp"

namespace fs = std::filesystem;

namespace dhv::core {
namespace {

// An install directory in a temporary folder with launcher.db and its tables, as after start-up.
class CommandsTest : public ::testing::Test {
 protected:
  // The reset comes first because the directory, game state and log folder belong to the process.
  // get_install_dir must then run before open_launcher_db, which fails until the directory is
  // known.
  void SetUp() override {
    reset();
    app.exe = tmp / "dhv_launcher";
    ASSERT_TRUE(get_install_dir(app).ok());
    auto db = open_launcher_db();
    ASSERT_TRUE(db.ok() && create_launcher_tables(*db).ok());
  }
  void TearDown() override { reset(); }
  // Runs before and after each test, so state neither arrives from another test nor leaks into the
  // next.
  static void reset() {
    testing_only::reset_app_data_dir();
    testing_only::reset_game_state();
    testing_only::reset_log_dir();
  }

  test::TempDir tmp;
  test::FakeApp app;
};

// Does not use the fixture, whose SetUp would set the directory whose absence is tested here.
TEST(CommandsUninitialized, StorageCommandsFail) {
  testing_only::reset_app_data_dir();
  const std::string want = "APP_DATA_DIR not initialized";
  EXPECT_EQ(load_database().error(), want);
  EXPECT_EQ(save_variable("a", "b").error(), want);
  EXPECT_EQ(get_streamer_mode().error(), want);
  EXPECT_EQ(set_streamer_mode(true).error(), want);
}

TEST_F(CommandsTest, LoadDatabaseDefaultsAndStoredValues) {
  auto empty = load_database();
  ASSERT_TRUE(empty.ok()) << empty.error();
  // An empty settings table is not an error: each missing row has its own default, and
  // current_game falls back to "dhv".
  EXPECT_EQ(to_json(*empty).dump(), R"({"remember":false,"username":"","token":"","current_game":"dhv"})");

  ASSERT_TRUE(save_variable("remember", "true").ok());
  ASSERT_TRUE(save_variable("username", "ann").ok());
  ASSERT_TRUE(save_variable("token", "t0k").ok());
  ASSERT_TRUE(save_variable("current_game", "dhv_ptr").ok());
  EXPECT_EQ(load_database().value(), (DatabaseValues{true, "ann", "t0k", "dhv_ptr"}));

  ASSERT_TRUE(save_variable("remember", "TRUE").ok());
  // Only the spelling changed, yet the whole load fails. An unreadable "remember" is not taken as
  // false.
  EXPECT_FALSE(load_database().ok());
}

TEST_F(CommandsTest, StreamerMode) {
  EXPECT_FALSE(get_streamer_mode().value());
  ASSERT_TRUE(set_streamer_mode(true).ok());
  EXPECT_TRUE(get_streamer_mode().value());
  ASSERT_TRUE(set_streamer_mode(false).ok());
  EXPECT_FALSE(get_streamer_mode().value());
  ASSERT_TRUE(save_variable("streamer_mode", "TRUE").ok());
  // Here "TRUE" simply reads as off, unlike the remember setting, which makes its load fail.
  EXPECT_FALSE(get_streamer_mode().value());
}

TEST_F(CommandsTest, GameStateFromDisk) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the game directory; a trailing '/' makes a directory
    std::optional<std::string> version;
    GameState want;
    // Differs from the state on purpose. In these rows it follows the stored version row: an empty
    // version gives true although the state is NotInstalled, and a missing row gives false
    // although both files exist.
    bool installed;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt, state::NotInstalled{}, false},
      {"installed", {"dhv.exe", "game.db"}, "1.2.3", state::Ready{"1.2.3"}, true},
      {"unfinished run", {"dhv.exe", "game.db", ".dhv_patch_incomplete"}, "1.2.3", state::Ready{""}, true},
      {"marker is a directory",
       {"dhv.exe", "game.db", ".dhv_patch_incomplete/"},
       "1",
       state::Ready{""},
       true},
      {"empty version", {"dhv.exe", "game.db"}, "", state::NotInstalled{}, true},
      {"no version row", {"dhv.exe", "game.db"}, std::nullopt, state::NotInstalled{}, false},
      {"no game.db", {"dhv.exe"}, "1", state::NotInstalled{}, true},
      {"exe is a directory", {"dhv.exe/", "game.db"}, "1", state::NotInstalled{}, true},
      {"marker only", {".dhv_patch_incomplete"}, "1", state::NotInstalled{}, true},
      {"directory only", {"/"}, std::nullopt, state::NotInstalled{}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A slug of its own for each row (dhv0, dhv1 and so on) keeps files and versions from reaching
    // the next row.
    std::string slug = "dhv" + std::to_string(n++);
    for (const auto& f : c.files) {
      auto p = tmp / slug / f;
      fs::create_directories(f.back() == '/' ? p : p.parent_path());
      if (f.back() != '/') std::ofstream(p) << "x";
    }
    // Without a version no row is written, which differs from storing an empty one.
    if (c.version) {
      ASSERT_TRUE(set_version(slug, *c.version).ok());
    }
    // The "9.9.9" passed in must not appear in the answer: Ready carries the stored version, or an
    // empty one after an unfinished run.
    EXPECT_EQ(get_game_state(app, slug, "9.9.9"), c.want);
    EXPECT_EQ(is_game_installed(app, slug), c.installed);
  }
}

TEST_F(CommandsTest, GameStateRefusedSlugs) {
  // The folder x exists so that "x/.." would resolve to the install directory. With dhv.exe and
  // game.db placed there, "", "." and "x/.." would look like an installed game if the slug were
  // simply joined to the path.
  fs::create_directories(tmp / "x");
  std::ofstream(tmp / "dhv.exe") << "x";
  std::ofstream(tmp / "game.db") << "x";
  for (std::string slug : {"", "..", ".", "a/b", "a\\b", "x/.."}) {
    // A version is stored even for these slugs, so the refusals below cannot be due to a missing
    // version.
    ASSERT_TRUE(set_version(slug, "1").ok());
    EXPECT_EQ(get_game_state(app, slug, ""), GameState(state::NotInstalled{})) << slug;
    EXPECT_FALSE(is_game_installed(app, slug)) << slug;
    EXPECT_EQ(get_game_folder_path(app, slug), std::nullopt) << slug;
  }
}

TEST_F(CommandsTest, StoredPatchingOrErrorWinsForAnySlug) {
  GameStateManager mgr(app);
  const GameState stored[] = {patching_scan(scan::PlanningWork{}), state::Error{"Operation cancelled", true}};
  for (const auto& s : stored) {
    // The state is seen by get_game_state although mgr is not passed to it, because it is shared
    // by the process.
    mgr.set_state(s);
    EXPECT_EQ(get_game_state(app, "other", ""), s);
    // The stored state is returned even for a slug that is otherwise refused, so it takes
    // precedence over the slug check.
    EXPECT_EQ(get_game_state(app, "a/b", ""), s);
  }
  // Other stored states are per run only; the answer comes from the disk again.
  mgr.set_state(state::Ready{"7"});
  // Ready{"7"} is ignored, and no files exist for dhv.
  EXPECT_EQ(get_game_state(app, "dhv", ""), GameState(state::NotInstalled{}));
}

TEST_F(CommandsTest, GameFolderPath) {
  EXPECT_EQ(get_game_folder_path(app, "dhv"), (tmp / "dhv").string());
  // Asking for the path must not create the folder.
  EXPECT_FALSE(fs::exists(tmp / "dhv"));

  // The directory was fixed in SetUp, so it has to be cleared before the new program path can take
  // effect.
  testing_only::reset_app_data_dir();
  fs::create_directories(tmp / "b\xff");
  app.exe = tmp / "b\xff" / "dhv_launcher";
  // The byte 0xff makes the path invalid UTF-8, so no path is returned instead of an altered one.
  EXPECT_EQ(get_game_folder_path(app, "dhv"), std::nullopt);
}

TEST_F(CommandsTest, OpenClientFilesFolder) {
  EXPECT_EQ(open_client_files_folder(app, "dhv").error(), "Game is not installed yet");
  EXPECT_EQ(open_client_files_folder(app, "a/b").error(), "Invalid game slug: a/b");
  EXPECT_EQ(open_client_files_folder(app, "").error(), "Game slug is empty");
  std::ofstream(tmp / "file") << "x";
  // The name exists but is a regular file, which counts as not installed.
  EXPECT_EQ(open_client_files_folder(app, "file").error(), "Game is not installed yet");
  fs::create_directories(tmp / "dhv");
  ASSERT_TRUE(open_client_files_folder(app, "dhv").ok());
  // One entry in total: the refused calls above never reached the app's opener.
  EXPECT_EQ(app.opened(), std::vector<std::string>{(tmp / "dhv").string()});
  app.open_error = "no handler";
  // The opener's error is passed on unchanged.
  EXPECT_EQ(open_client_files_folder(app, "dhv").error(), "no handler");
}

TEST_F(CommandsTest, OpenLogDir) {
  EXPECT_EQ(open_log_dir(app).error(), "Log directory not initialized");
  // The folder is never created here. The check below concerns the path handed to the app.
  EXPECT_TRUE(set_log_dir(tmp / "logs"));
  EXPECT_FALSE(set_log_dir(tmp / "other"));  // set once
  ASSERT_TRUE(open_log_dir(app).ok());
  // Still "logs", so the refused second call did not replace the first path.
  EXPECT_EQ(app.opened(), std::vector<std::string>{(tmp / "logs").string()});
  app.open_error = "No such file or directory (os error 2)";
  EXPECT_EQ(open_log_dir(app).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace dhv::core
