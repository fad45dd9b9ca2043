// launcher.db and game.db: round trips, failures as errors, private files never opened through a link, and
// the patch marker.
#include "core/database.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/paths.hpp"
#include "core/preflight.hpp"
#include "platform/log.hpp"
#include "support/fake_app.hpp"
#include "support/planted.hpp"

namespace fs = std::filesystem;

namespace dhv::core {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Whether a second process could take a write lock on SQLite's lock bytes of `db` now. Record locks belong to
// a process, so only another process sees whether ours are still held.
bool another_process_could_lock(const fs::path& db) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x40000000;  // SQLite's pending, reserved and shared lock bytes
    fl.l_len = 512;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Puts launcher.db in a temporary install directory, created with its tables as start-up does.
class LauncherDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_only::reset_app_data_dir();
    app.exe = tmp / "dhv_launcher";
    ASSERT_EQ(get_install_dir(app).value(), tmp.path());
    auto db = open_launcher_db();
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(create_launcher_tables(*db).ok());
  }
  void TearDown() override { testing_only::reset_app_data_dir(); }

  SqliteDb raw() { return SqliteDb::open(tmp / "launcher.db").value(); }

  test::TempDir tmp;
  test::FakeApp app;
};

TEST(LauncherDbUninitialized, WritersFailReadersAnswerNone) {
  testing_only::reset_app_data_dir();
  EXPECT_EQ(open_launcher_db().error(), "APP_DATA_DIR not initialized");
  EXPECT_EQ(set_version("dhv", "1").error(), "APP_DATA_DIR not initialized");
  EXPECT_EQ(get_database_game_version("dhv"), std::nullopt);
}

TEST_F(LauncherDbTest, CreatedOwnerOnlyWithItsJournal) {
  EXPECT_EQ(mode_of(tmp / "launcher.db"), 0600u);
  // While a write transaction is open its rollback journal exists; it must not be readable by others either.
  auto holder = raw();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('token', 'secret');").ok());
  ASSERT_TRUE(fs::exists(tmp / "launcher.db-journal"));
  EXPECT_EQ(mode_of(tmp / "launcher.db-journal"), 0600u);
  ASSERT_TRUE(holder.exec("ROLLBACK").ok());
}

TEST_F(LauncherDbTest, SettingsRoundTrip) {
  auto db = open_launcher_db().value();
  EXPECT_EQ(get_value_from_database(db, "remember"), std::nullopt);
  ASSERT_TRUE(save_variable_internal(db, "remember", "false").ok());
  ASSERT_TRUE(save_variable_internal(db, "remember", "true").ok());
  EXPECT_EQ(get_value_from_database(db, "remember"), "true");
  ASSERT_TRUE(save_variable_internal(db, "empty", "").ok());
  EXPECT_EQ(get_value_from_database(db, "empty"), "");
  // Keys and values keep every byte, NUL included.
  const std::string key("k\0x", 3), value("v\0\xff", 3);
  ASSERT_TRUE(save_variable_internal(db, key, value).ok());
  EXPECT_EQ(get_value_from_database(db, key), value);
  EXPECT_EQ(get_value_from_database(db, "k"), std::nullopt);
  ASSERT_TRUE(db.exec("INSERT INTO settings VALUES ('null', NULL)").ok());
  EXPECT_EQ(get_value_from_database(db, "null"), std::nullopt);
  int rows = 0;
  ASSERT_TRUE(db.exec("SELECT count(*) FROM settings WHERE variable = 'remember'", [&](int, auto* v) {
                  rows = std::stoi(std::string(*v[0]));
                  return true;
                }).ok());
  EXPECT_EQ(rows, 1);
}

TEST_F(LauncherDbTest, VersionsRoundTrip) {
  EXPECT_EQ(get_database_game_version("dhv"), std::nullopt);
  ASSERT_TRUE(set_version("dhv", "1.0.0").ok());
  ASSERT_TRUE(set_version("dhv", "1.2.3").ok());
  ASSERT_TRUE(set_version("dhv_ptr", "").ok());
  EXPECT_EQ(get_database_game_version("dhv"), "1.2.3");
  EXPECT_EQ(get_database_game_version("dhv_ptr"), "");
  EXPECT_EQ(get_database_game_version("../any text"), std::nullopt);
}

TEST_F(LauncherDbTest, Failures) {
  {
    auto holder = raw();
    ASSERT_TRUE(set_version("dhv", "1").ok());
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE").ok());
    auto db = open_launcher_db().value();
    EXPECT_EQ(set_version("dhv", "2").error(),
              "database is locked (code 5)");  // no busy timeout: fails at once
    EXPECT_EQ(save_variable_internal(db, "a", "b").error(), "database is locked (code 5)");
    ASSERT_TRUE(holder.exec("ROLLBACK").ok());
    EXPECT_EQ(get_database_game_version("dhv"), "1");
  }
  ASSERT_TRUE(raw().exec("DROP TABLE game_versions; DROP TABLE settings").ok());
  EXPECT_EQ(get_database_game_version("dhv"), std::nullopt);
  EXPECT_EQ(set_version("dhv", "1").error(), "no such table: game_versions (code 1)");
  auto db = open_launcher_db().value();
  EXPECT_EQ(get_value_from_database(db, "a"), std::nullopt);
  EXPECT_EQ(save_variable_internal(db, "a", "b").error(), "no such table: settings (code 1)");

  fs::remove(tmp / "launcher.db");
  fs::create_directory(tmp / "launcher.db");  // cannot be opened as a file
  EXPECT_EQ(set_version("dhv", "1").error(), "unable to open database file (code 14)");
  EXPECT_EQ(get_database_game_version("dhv"), std::nullopt);
}

class CaptureSink : public log::Sink {
 public:
  void write(log::Level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(target) + " " + std::string(message));
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class GameDbTest : public ::testing::Test {
 protected:
  void SetUp() override { log::add_sink(sink); }
  void TearDown() override { log::remove_sink(sink); }
  std::string db_path() const { return (tmp / "game.db").string(); }

  test::TempDir tmp;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

TEST_F(GameDbTest, NewDatabaseRoundTrip) {
  {
    auto db = open_database(db_path());
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_TRUE(sink->has("dhv_patcher_app_lib::database Opening game database at: " + db_path()));
    EXPECT_TRUE(sink->has("dhv_patcher_app_lib::database Database does not exist, creating schema"));
    EXPECT_EQ(load_manifest(*db), std::nullopt);
    std::string mode;
    ASSERT_TRUE(db->exec("PRAGMA journal_mode", [&](int, auto* v) {
                    mode = std::string(*v[0]);
                    return true;
                  }).ok());
    EXPECT_EQ(mode, "wal");

    ASSERT_TRUE(save_manifest(*db, R"({"files":[]})").ok());
    ASSERT_TRUE(save_manifest(*db, R"({"files":[1]})").ok());
    EXPECT_EQ(load_manifest(*db), R"({"files":[1]})");
    EXPECT_FALSE(db->exec("INSERT INTO manifest (id, json) VALUES (2, 'x')").ok());  // only row 1 is allowed
  }
  // Reopening an existing database keeps its manifest and does not claim to create a schema.
  sink->lines.clear();
  auto again = open_database(db_path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(load_manifest(*again), R"({"files":[1]})");
  EXPECT_FALSE(sink->has("dhv_patcher_app_lib::database Database does not exist, creating schema"));
}

TEST_F(GameDbTest, EmptyExistingFileGetsTheTable) {
  std::ofstream(tmp / "game.db").flush();
  auto db = open_database(db_path());
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(save_manifest(*db, "{}").ok());
}

TEST_F(GameDbTest, OpenFailures) {
  std::ofstream(tmp / "file") << "x";
  std::ofstream(tmp / "garbage.db") << std::string(4096, 'g');
  const std::string base = tmp.path().string();
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {base + "/missing/game.db",
       "Database error (open) at " + base + "/missing/game.db: unable to open database file (code 14)"},
      {base + "/file/game.db",
       "I/O error: failed to read metadata for " + base + "/file/game.db (Not a directory (os error 20))"},
      {base + "/garbage.db",
       "Database error (ensure manifest table) at " + base + "/garbage.db: file is not a database (code 26)"},
      {base + std::string("/ga\0me.db", 8),
       "Database error (open) at " + base + std::string("/ga\0me.db", 8) + ": failed to process a path"},
      {base + "/g\xff.db", "Database error (open) at " + base + "/g\xff.db: failed to process a path"},
  };
  for (const auto& c : cases) {
    auto db = open_database(c.path);
    ASSERT_FALSE(db.ok()) << c.path;
    EXPECT_EQ(db.error().to_string(), c.text);
  }
  EXPECT_FALSE(fs::exists(tmp / "ga"));
}

TEST_F(GameDbTest, ManifestReadAndWriteFailures) {
  auto db = open_database(db_path()).value();
  ASSERT_TRUE(db.exec("PRAGMA query_only=1").ok());
  EXPECT_EQ(save_manifest(db, "{}").error().to_string(),
            "Database error (execute save_manifest) at : attempt to write a readonly database (code 8)");
  ASSERT_TRUE(db.exec("PRAGMA query_only=0; DROP TABLE manifest").ok());
  EXPECT_EQ(load_manifest(db), std::nullopt);
  EXPECT_EQ(save_manifest(db, "{}").error().to_string(),
            "Database error (prepare save_manifest) at : no such table: manifest (code 1)");

  ASSERT_TRUE(db.exec("CREATE TABLE manifest (id INTEGER PRIMARY KEY, json TEXT); "
                      "INSERT INTO manifest VALUES (1, CAST(x'7bff7d' AS TEXT))")
                  .ok());
  EXPECT_EQ(load_manifest(db), std::nullopt);  // not UTF-8
}

TEST(PatchMarker, CreateRewriteRemove) {
  test::TempDir tmp;
  auto marker = tmp / ".dhv_patch_incomplete";
  set_patch_marker(tmp.path(), false);  // nothing to remove: no effect
  EXPECT_FALSE(fs::exists(marker));
  std::ofstream(marker) << "stale content";
  set_patch_marker(tmp.path(), true);
  EXPECT_EQ(read_file(marker), "1");
  set_patch_marker(tmp.path(), false);
  EXPECT_FALSE(fs::exists(marker));
  set_patch_marker(tmp / "missing", true);  // failures are ignored
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// The marker and the write probe are written into the game folder, where anyone may have planted something at
// their names: a link to a file outside, a FIFO that would block the open for good, a hard link. They are
// replaced, never written through; only a folder at the name stays (and the probe then reports the failure).
TEST(OwnEntries, MarkerAndProbeNeverWriteThroughPlantedEntries) {
  using test::Planted;
  for (Planted planted :
       {Planted::LinkToOutside, Planted::DanglingLink, Planted::Fifo, Planted::HardLink, Planted::Folder}) {
    SCOPED_TRACE(test::planted_name(planted));
    test::TempDir game, elsewhere;
    const fs::path outside = elsewhere / "theirs";

    test::plant(planted, game / kPatchMarkerName, outside);
    set_patch_marker(game.path(), true);
    EXPECT_EQ(read_file(outside), test::kOutsideBytes);
    if (planted != Planted::Folder) {
      EXPECT_EQ(read_file(game / kPatchMarkerName), "1");
    }

    test::plant(planted, game / kWriteProbeName, outside);
    auto probed = write_probe(game.path());
    EXPECT_EQ(read_file(outside), test::kOutsideBytes);
    EXPECT_EQ(probed.ok(), planted != Planted::Folder);
    if (probed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(game / kWriteProbeName)));
    }
  }
}

// launcher.db holds the account's token: a link at its name is refused (SQLite would follow it and create the
// database wherever it points), and a database left readable by others is tightened before anything is
// stored.
TEST_F(LauncherDbTest, RefusedThroughALinkAndTightenedWhenWide) {
  test::TempDir elsewhere;
  for (auto planted : {test::Planted::LinkToOutside, test::Planted::DanglingLink}) {
    SCOPED_TRACE(test::planted_name(planted));
    fs::remove(tmp / kLauncherDbName);
    test::plant(planted, tmp / kLauncherDbName, elsewhere / "theirs");
    auto db = open_launcher_db();
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), "refusing to open " + (tmp / kLauncherDbName).string() +
                              " through a link: a symbolic link stands at this name");
    EXPECT_EQ(set_version("dhv", "1").error(), db.error());
    EXPECT_EQ(read_file(elsewhere / "theirs"), test::kOutsideBytes);
    EXPECT_FALSE(fs::exists(elsewhere / "never-created"));
  }

  fs::remove(tmp / kLauncherDbName);
  test::plant(test::Planted::Fifo, tmp / kLauncherDbName, elsewhere / "theirs");
  EXPECT_EQ(open_launcher_db().error(), "unable to open database file (code 14)");  // and no hang

  fs::remove(tmp / kLauncherDbName);
  ASSERT_TRUE(open_launcher_db().ok());
  ASSERT_EQ(::chmod((tmp / kLauncherDbName).c_str(), 0644), 0);  // as an older launcher or a backup left it
  ASSERT_TRUE(open_launcher_db().ok());
  EXPECT_EQ(mode_of(tmp / kLauncherDbName), 0600u);
}

// Every command opens its own connection; none of those opens may release the locks that another connection
// of this process holds, or a second process writes into the middle of its transaction.
TEST_F(LauncherDbTest, OpensKeepTheLocksOfTheOtherConnections) {
  auto holder = open_launcher_db().value();
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE; INSERT INTO settings VALUES ('token', 'mine');").ok());
  ASSERT_FALSE(another_process_could_lock(tmp / kLauncherDbName));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(open_launcher_db().ok());
    EXPECT_EQ(get_database_game_version("dhv"), std::nullopt);
    ASSERT_TRUE(SqliteDb::open(tmp / kLauncherDbName, 0600).ok());
  }
  EXPECT_FALSE(another_process_could_lock(tmp / kLauncherDbName));
  ASSERT_TRUE(holder.exec("COMMIT").ok());
  EXPECT_TRUE(another_process_could_lock(tmp / kLauncherDbName));
}

// A second name of our own database (a backup made with `cp -al`) is harmless and accepted; links and files
// of another user are not.
TEST_F(LauncherDbTest, OwnHardLinkAcceptedForeignFilesRefused) {
  test::TempDir backup;
  ASSERT_EQ(::link((tmp / kLauncherDbName).c_str(), (backup / kLauncherDbName).c_str()), 0);
  ASSERT_TRUE(set_version("dhv", "1").ok());
  EXPECT_EQ(get_database_game_version("dhv"), "1");

  // A folder that is gone answers as SQLite would.
  EXPECT_EQ(SqliteDb::open(tmp / "gone" / kLauncherDbName, 0600).error().to_string(),
            "unable to open database file (code 14)");

  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
  const uid_t other = 65534;
  const std::string db = (tmp / kLauncherDbName).string();
  for (const char* name : {"launcher.db", "launcher.db-journal", "launcher.db-wal", "launcher.db-shm"}) {
    SCOPED_TRACE(name);
    const fs::path file = tmp / name;
    if (!fs::exists(file)) std::ofstream(file) << "";
    ASSERT_EQ(::chown(file.c_str(), other, other), 0);
    auto opened = open_launcher_db();
    ASSERT_FALSE(opened.ok());
    const std::string reason = file == tmp / kLauncherDbName
                                   ? "it belongs to another user (uid 65534)"
                                   : file.string() + " belongs to another user (uid 65534)";
    EXPECT_EQ(opened.error(), "refusing to open " + db + ": " + reason);
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    if (file != tmp / kLauncherDbName) fs::remove(file);
  }
  EXPECT_EQ(get_database_game_version("dhv"), "1");
}

// SQLite would follow a link at game.db and create or change the database wherever it points.
TEST_F(GameDbTest, NeverOpenedThroughALink) {
  for (auto planted : {test::Planted::LinkToOutside, test::Planted::DanglingLink}) {
    SCOPED_TRACE(test::planted_name(planted));
    test::TempDir elsewhere;
    test::plant(planted, tmp / kGameDbName, elsewhere / "theirs");
    auto db = open_database(db_path());
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().to_string(), "Database error (open) at " + db_path() + ": refusing to open " +
                                          db_path() + " through a link: a symbolic link stands at this name");
    EXPECT_EQ(read_file(elsewhere / "theirs"), test::kOutsideBytes);
    EXPECT_FALSE(fs::exists(elsewhere / "never-created"));
    EXPECT_FALSE(fs::exists(elsewhere / "theirs-wal"));
    fs::remove(tmp / kGameDbName);
  }
}

}  // namespace
}  // namespace dhv::core
