// Crash safety: dhv-patch killed with SIGKILL during download and during assembly, then run again, must leave
// a correct game directory, and change nothing outside the install directory but launcher.db's recorded
// version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "core/database.hpp"
#include "patch/e2e_support.hpp"
#include "patch/patch_run.hpp"
#include "platform/sqlite.hpp"
#include "support/fake_app.hpp"

namespace dhv::patch {
namespace {

namespace fs = std::filesystem;

// Taken from the build tree. The bench tool may not be part of a given configuration, so each test
// checks that it exists and skips otherwise.
const fs::path kTool = fs::path(DHV_BINARY_DIR) / "bench" / "dhv-patch";

// A file that is missing or cannot be opened reads as an empty string, so comparing it with
// non-empty content still fails as it should.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ToolRun {
  int status = -1;  // the exit status, or minus the signal that ended it
  std::vector<Json> lines;
  std::string err;  // standard error, when asked for
};

// Runs dhv-patch; `on_line` sees each JSON line together with the tool's process id.
ToolRun run_tool(const fs::path& install, const std::string& version,
                 const std::function<void(const Json&, pid_t)>& on_line = nullptr, bool keep_err = false) {
  ToolRun run;
  int out[2];
  // Close-on-exec keeps the pipe's ends out of the tool and out of a second tool started from
  // inside `on_line`. The dup2 copy on descriptor 1 does not carry the flag, so it survives the
  // exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  test::TempDir err_dir;
  const fs::path err_path = err_dir / "stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    // Standard error goes to a file rather than a second pipe: only standard output is drained
    // below, and a full, unread pipe would block the tool.
    int err_fd = keep_err ? ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                          : ::open("/dev/null", O_WRONLY);
    ::dup2(err_fd, 2);
    ::setenv("DHV_LOCAL_SERVER", "1", 1);
    ::execl(kTool.c_str(), "dhv-patch", "--install-dir", install.c_str(), "--slug", "dhv", "--version",
            version.c_str(), "--manifest-url", "https://unused.invalid/m", "--chunks-url",
            "https://unused.invalid/c", "--validate", "--patch-workers", "2", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Holds the tail of a read that stopped in mid-line. Reading `{"a":1}\n{"b"` yields one line and
  // keeps `{"b"` for the next read; a tail still unfinished when the tool dies is dropped.
  std::string pending;
  char buf[4096];
  ssize_t n;
  // End of file comes only when the last write end is closed, which is why the parent closed its
  // own copy first.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      // With exceptions off, a malformed line becomes a discarded value, which `processing_with`
      // turns down.
      run.lines.push_back(Json::parse(pending.substr(0, nl), nullptr, false));
      pending.erase(0, nl + 1);
      // Runs before the next read and before waitpid, so the process id cannot have been reused
      // yet, even if the tool has already died.
      if (on_line) on_line(run.lines.back(), pid);
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code of 1 gives 1, SIGKILL gives -9, and 127 means the exec itself failed.
  run.status = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  if (keep_err) run.err = read_file(err_path);
  return run;
}

// An on_line that kills the tool the first time `when` holds.
std::function<void(const Json&, pid_t)> kill_when(std::function<bool(const Json&)> when) {
  // Lines already in the pipe still arrive after the kill, so the flag, kept in the mutable
  // closure, stops a second signal.
  return [when = std::move(when), killed = false](const Json& line, pid_t pid) mutable {
    if (!killed && when(line)) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  };
}

// Maps each path relative to `root` to its content, or to "<dir>" if it is not a regular file, so
// empty folders count too. `skip` is left out with all below it and must be spelled as the walk
// spells it; an empty path skips nothing.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      // Without this, `continue` would leave out the folder's own entry but still walk into it.
      it.disable_recursion_pending();
      continue;
    }
    out[fs::relative(it->path(), root).string()] = it->is_regular_file() ? read_file(it->path()) : "<dir>";
  }
  return out;
}

// Tags each row with its table, "v" for versions and "s" for settings, so one comparison covers
// both. A database that does not open gives no rows, and a table that cannot be queried adds none.
std::vector<std::pair<std::string, std::string>> launcher_rows(const fs::path& db_path) {
  auto db = SqliteDb::open(db_path);
  std::vector<std::pair<std::string, std::string>> rows;
  if (!db) return rows;
  for (const char* sql : {"SELECT 'v', slug || '=' || version FROM game_versions ORDER BY slug",
                          "SELECT 's', variable || '=' || value FROM settings ORDER BY variable"}) {
    auto st = db->prepare(sql);
    if (!st) continue;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      rows.emplace_back(st->column_text(0).value_or(""), st->column_text(1).value_or(""));
    }
  }
  return rows;
}

// The payload type is checked before the phase is looked up, because indexing a const object needs
// the key to exist. `test` receives the phase object with its download and assembly figures.
bool processing_with(const Json& line, const std::function<bool(const Json&)>& test) {
  if (line.is_discarded() || line["event"] != "game_state_changed") return false;
  const auto& p = line["payload"];
  return p["type"] == "Patching" && p["data"]["phase"]["phase"] == "Processing" && test(p["data"]["phase"]);
}

TEST(CrashDhvPatch, KilledRunsResumeToAnExactInstall) {
  if (!fs::exists(kTool)) GTEST_SKIP() << "dhv-patch is not built in this configuration";
  test::TempDir tmp;
  fs::path outside = tmp.path() / "outside";
  fs::path install = tmp.path() / "install";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "untouched";

  std::map<std::string, std::string> files;
  for (int i = 0; i < 24; ++i) {
    std::string content(40000 + i * 997, '\0');
    std::uint32_t x = 7 + i;
    // Each file has its own seed, so contents differ but repeat from run to run. The byte comes
    // from bit 16 upwards because the low bits of this kind of generator repeat after short
    // periods.
    for (auto& c : content) x = x * 1103515245u + 12345u, c = static_cast<char>(x >> 16);
    files[fmt::format("data/f{:02}.pak", i)] = content;
  }
  auto v1 = test::e2e::build_version(files, 8192);
  test::e2e::VersionServer server;
  server.serve(v1);
  server.bundle_delay(std::chrono::milliseconds(25));

  // Points to die at: the first progress of the transfer, then half-way through assembly.
  const std::function<bool(const Json&)> points[] = {
      [](const Json& l) { return processing_with(l, [](const Json&) { return true; }); },
      [](const Json& l) {
        // Fires with 8 of the 24 files assembled; `>=` still matches if the reported count jumps
        // past 8.
        return processing_with(l,
                               [](const Json& ph) { return ph["assembly"]["filesCurrent"].get<int>() >= 8; });
      },
      [](const Json& l) {
        return processing_with(l,
                               [](const Json& ph) { return ph["download"]["bytesCurrent"].get<long>() > 0; });
      },
  };
  auto before = snapshot(tmp.path(), install);
  // Nothing is cleaned up between the runs, so each one starts from what the last kill left. A run
  // that ended before its point would return its exit code and fail here.
  for (const auto& when : points) EXPECT_EQ(run_tool(install, "1.0", kill_when(when)).status, -SIGKILL);
  EXPECT_TRUE(fs::exists(install / "dhv" / core::kPatchMarkerName));
  EXPECT_TRUE(launcher_rows(install / "launcher.db").empty());

  server.bundle_delay(std::chrono::milliseconds(0));
  ASSERT_EQ(run_tool(install, "1.0").status, 0);
  for (const auto& [path, content] : files) {
    // Hashes are compared so that a mismatch does not print up to 62931 bytes of binary data.
    auto got = read_file(install / "dhv" / path);
    EXPECT_EQ(file_hash_of(got.data(), got.size()), file_hash_of(content.data(), content.size())) << path;
  }
  EXPECT_EQ(snapshot(tmp.path(), install), before);  // nothing outside the install directory changed
  // Outside the game directory only launcher.db appeared, holding just the recorded version.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(install)) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"dhv", "launcher.db"}));
  // The exact match also proves that no settings row was written.
  EXPECT_EQ(launcher_rows(install / "launcher.db"),
            (std::vector<std::pair<std::string, std::string>>{{"v", "dhv=1.0"}}));
  EXPECT_FALSE(fs::exists(install / "dhv" / core::kPatchMarkerName));
}

}  // namespace
}  // namespace dhv::patch

namespace dhv::patch {
namespace {

// Two launchers on one install: while the first is stopped in the middle of its transfer, a second run on
// the same game directory is refused with the in-process text, emits nothing and changes nothing; the first
// then finishes as if alone.
TEST(CrashDhvPatch, ASecondProcessOnTheSameGameDirectoryIsRefused) {
  if (!fs::exists(kTool)) GTEST_SKIP() << "dhv-patch is not built in this configuration";
  test::TempDir tmp;
  fs::path install = tmp.path() / "install";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 6; ++i)
    files[fmt::format("f{}.pak", i)] = std::string(30000 + i, static_cast<char>('a' + i));
  auto v1 = test::e2e::build_version(files, 8192);
  test::e2e::VersionServer server;
  server.serve(v1);
  server.bundle_delay(std::chrono::milliseconds(25));

  // Empty until the second run has happened, so it also serves as the guard that starts that run
  // only once.
  std::optional<ToolRun> second;
  std::map<std::string, std::string> before, after;
  auto first = run_tool(install, "1.0", [&](const Json& line, pid_t pid) {
    if (second || !processing_with(line, [](const Json&) { return true; })) return;
    ::kill(pid, SIGSTOP);
    before = snapshot(install / "dhv", {});
    // The first tool stays stopped until this returns, so a second one that waited for the lock
    // instead of refusing would hang the test here.
    second = run_tool(install, "1.0", nullptr, /*keep_err=*/true);
    after = snapshot(install / "dhv", {});
    ::kill(pid, SIGCONT);
  });
  // If no Processing line ever came, the second run never started and the dereferences below would
  // be invalid.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 1);
  EXPECT_TRUE(second->lines.empty());
  EXPECT_NE(second->err.find(std::string("dhv-patch: ") + kPatchInProgress), std::string::npos)
      << second->err;
  EXPECT_EQ(after, before);
  // Rules out a match between two empty snapshots, which would prove nothing.
  EXPECT_FALSE(before.empty());

  EXPECT_EQ(first.status, 0);
  for (const auto& [path, content] : files) EXPECT_EQ(read_file(install / "dhv" / path), content) << path;
  EXPECT_EQ(launcher_rows(install / "launcher.db"),
            (std::vector<std::pair<std::string, std::string>>{{"v", "dhv=1.0"}}));
}

}  // namespace
}  // namespace dhv::patch
