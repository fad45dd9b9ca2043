#include "shell/setup_hook.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/log.hpp"
#include "support/fake_app.hpp"

namespace dhv::shell {
namespace {

namespace fs = std::filesystem;

class LogCapture : public log::Sink {
 public:
  void write(log::Level level, std::string_view, std::string_view message) override {
    lines.push_back(std::string(log::level_name(level)) + " " + std::string(message));
  }
  std::vector<std::string> lines;
  int count_starting(std::string_view prefix) const {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(prefix); }));
  }
};

struct Fixture {
  test::TempDir tmp;
  test::FakeApp app;
  fs::path install = tmp / "install";
  fs::path data = tmp / "data";
  int update_tasks = 0;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();

  Fixture() {
    fs::create_directories(install);
    fs::create_directories(data);
    app.app_data = data;
    log::add_sink(logs);
  }
  ~Fixture() { log::remove_sink(logs); }

  SetupOps ops() {
    SetupOps o;
    o.get_install_dir = [this](AppHandle&) -> Result<fs::path, std::string> { return install; };
    o.ensure_accounts_table = [](SqliteDb& db) -> Result<void, std::string> {
      auto r =
          db.exec("CREATE TABLE IF NOT EXISTS accounts (username TEXT PRIMARY KEY, token TEXT NOT NULL);");
      if (!r) return err(r.error().to_string());
      return {};
    };
    o.start_update_task = [this](AppHandle&) { ++update_tasks; };
    return o;
  }
};

void make_db(const fs::path& p, const std::string& value) {
  auto db = SqliteDb::open(p);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db.value().exec("CREATE TABLE settings (variable TEXT PRIMARY KEY, value TEXT);"
                      "INSERT INTO settings VALUES ('current_game', '" +
                      value + "');"));
}

std::string read_setting(const fs::path& p) {
  auto db = SqliteDb::open(p);
  std::string value;
  EXPECT_TRUE(db.value().exec("SELECT value FROM settings WHERE variable = 'current_game'",
                              [&](int, const std::optional<std::string_view>* v) {
                                value = std::string(v[0].value_or(""));
                                return true;
                              }));
  return value;
}

TEST(SetupHook, MigratesAnOlderDatabaseOwnerOnlyAndCreatesTheTables) {
  Fixture f;
  make_db(f.data / "launcher.db", "dhv_ptr");
  ASSERT_TRUE(run_setup_hook(f.app, f.ops()));
  const fs::path target = f.install / "launcher.db";
  EXPECT_EQ(read_setting(target), "dhv_ptr");
  EXPECT_TRUE(fs::exists(f.data / "launcher.db"));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.logs->count_starting("INFO Migrated launcher.db from " + log::quoted(f.data.native())), 1);
  EXPECT_EQ(f.logs->count_starting("INFO Install directory: " + log::quoted(f.install.native())), 1);
  EXPECT_EQ(f.logs->count_starting("INFO HTTP TLS backend: "), 1);
  EXPECT_EQ(f.update_tasks, 1);
  auto db = SqliteDb::open(target);
  int tables = 0;
  ASSERT_TRUE(db.value().exec("SELECT name FROM sqlite_master WHERE type = 'table'",
                              [&](int, const std::optional<std::string_view>*) { return ++tables, true; }));
  EXPECT_EQ(tables, 4);
}

TEST(SetupHook, KeepsAnExistingDatabaseAndLogsNothingAboutMigration) {
  Fixture f;
  make_db(f.data / "launcher.db", "old");
  make_db(f.install / "launcher.db", "new");
  ASSERT_TRUE(run_setup_hook(f.app, f.ops()));
  EXPECT_EQ(read_setting(f.install / "launcher.db"), "new");
  EXPECT_EQ(f.logs->count_starting("INFO Migrated"), 0);
  EXPECT_EQ(f.logs->count_starting("ERROR"), 0);
  // A second start changes nothing and logs the same two lines.
  ASSERT_TRUE(run_setup_hook(f.app, f.ops()));
  EXPECT_EQ(f.logs->count_starting("INFO Install directory: "), 2);
}

TEST(SetupHook, FailedCopyLogsOneErrorAndStartsWithAnEmptyDatabase) {
  Fixture f;
  fs::create_directories(f.data / "launcher.db");  // a directory cannot be copied as a file
  ASSERT_TRUE(run_setup_hook(f.app, f.ops()));
  EXPECT_EQ(f.logs->count_starting("ERROR Failed to migrate launcher.db from " +
                                   log::quoted(f.data.native()) + ": "),
            1);
  EXPECT_TRUE(fs::is_regular_file(f.install / "launcher.db"));
}

// A migration cut short (the launcher killed in the middle of a large copy) must not leave a torn
// launcher.db that stops every later start: the copy is tried again, whole.
// The size of the file that process `pid` has open for writing in `dir` (its copy under whatever name it
// has, or none), -1 while there is none.
long long size_being_written(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const fs::path link = fs::read_symlink(entry.path(), link_ec);
    if (link_ec || !link.native().starts_with(dir.native() + "/")) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) return st.st_size;
  }
  return -1;
}

void wait_until_written(pid_t pid, const fs::path& dir, long long size) {
  for (int i = 0; i < 1000 && size_being_written(pid, dir) != size; ++i) ::usleep(10000);
  ASSERT_EQ(size_being_written(pid, dir), size);
}

// A copy in a child process reading from a fifo, so the test decides when it goes on; exits 0 on success.
pid_t start_copy(const fs::path& fifo, const fs::path& target) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close_range(3, ~0U, 0);  // no writer end of another copy's fifo kept open here
    ::_exit(copy_private(fifo, target) ? 0 : 1);
  }
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What `p` holds, told short: "200000 x 'a'", or "mixed, 123 bytes".
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string all(std::istreambuf_iterator<char>(in), {});
  if (!all.empty() && all.find_first_not_of(all[0]) == std::string::npos)
    return fmt::format("{} x '{}'", all.size(), all[0]);
  return fmt::format("mixed, {} bytes", all.size());
}

TEST(SetupHook, AMigrationKilledMidwayIsDoneAgainAtTheNextStart) {
  Fixture f;
  const fs::path fifo = f.tmp / "slow-source";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = start_copy(fifo, f.install / "launcher.db");
  ASSERT_GE(pid, 0);
  {
    std::ofstream feed(fifo, std::ios::binary);
    feed << std::string(100000, 'p') << std::flush;
    // Killed while the copy waits for the rest.
    wait_until_written(pid, f.install, 100000);
    ::kill(pid, SIGKILL);
  }
  exit_code(pid);
  EXPECT_FALSE(fs::exists(f.install / "launcher.db"));

  make_db(f.data / "launcher.db", "dhv_ptr");
  ASSERT_TRUE(run_setup_hook(f.app, f.ops()));
  EXPECT_EQ(read_setting(f.install / "launcher.db"), "dhv_ptr");
  EXPECT_EQ(std::distance(fs::directory_iterator(f.install), {}), 1);  // launcher.db alone
  EXPECT_EQ(f.logs->count_starting("INFO Migrated launcher.db from "), 1);
}

// Two launchers started at once both migrate: whichever finishes first gives launcher.db its whole copy,
// the other one's half copy never takes its place, and the other fails without touching it.
TEST(SetupHook, TwoMigrationsAtOnceNeverPublishAHalfCopy) {
  Fixture f;
  const fs::path target = f.install / "launcher.db";
  const fs::path fifo_a = f.tmp / "source-a";
  const fs::path fifo_b = f.tmp / "source-b";
  ASSERT_EQ(::mkfifo(fifo_a.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_b.c_str(), 0600), 0);
  const pid_t a = start_copy(fifo_a, target);
  std::ofstream feed_a(fifo_a, std::ios::binary);
  feed_a << std::string(100000, 'a') << std::flush;
  wait_until_written(a, f.install, 100000);

  const pid_t b = start_copy(fifo_b, target);
  std::ofstream feed_b(fifo_b, std::ios::binary);
  feed_b << std::string(100000, 'b') << std::flush;
  wait_until_written(b, f.install, 100000);

  feed_a << std::string(100000, 'a');
  feed_a.close();
  EXPECT_EQ(exit_code(a), 0);
  EXPECT_EQ(contents(target), "200000 x 'a'");

  feed_b << std::string(100000, 'b');
  feed_b.close();
  EXPECT_EQ(exit_code(b), 1);
  EXPECT_EQ(contents(target), "200000 x 'a'");
  EXPECT_EQ(std::distance(fs::directory_iterator(f.install), {}), 1);
}

TEST(SetupHook, FailuresEndTheHook) {
  Fixture f;
  auto ops = f.ops();
  ops.get_install_dir = [](AppHandle&) -> Result<fs::path, std::string> {
    return err(std::string("Failed to create install dir /x: Permission denied"));
  };
  auto r = run_setup_hook(f.app, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to resolve install directory: Failed to create install dir /x: Permission denied");
  EXPECT_EQ(f.update_tasks, 0);

  Fixture g;
  fs::create_directories(g.install / "launcher.db");  // cannot be opened as a database
  auto broken = run_setup_hook(g.app, g.ops());
  EXPECT_FALSE(broken);
  EXPECT_EQ(g.update_tasks, 0);
}

TEST(SetupHook, SchemaBatchIsTheThreeTablesText) {
  EXPECT_EQ(std::string(kSchemaBatch).size(), 367u);
  EXPECT_EQ(std::count(kSchemaBatch, kSchemaBatch + 367, '\n'), 11);
}

}  // namespace
}  // namespace dhv::shell
