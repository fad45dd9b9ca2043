// Crash safety: dhv-patch killed with SIGKILL during download and during assembly, then run again, must leave
// a correct game directory, and change nothing outside the install directory but launcher.db's recorded
// version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/database.hpp"
#include "patch/e2e_support.hpp"
#include "platform/sqlite.hpp"
#include "support/fake_app.hpp"

namespace dhv::patch {
namespace {

namespace fs = std::filesystem;

const fs::path kTool = fs::path(DHV_BINARY_DIR) / "bench" / "dhv-patch";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs dhv-patch; `kill_when` sees each JSON line and may ask for a SIGKILL. Returns the exit status, or
// -SIGKILL.
int run_tool(const fs::path& install, const std::string& version,
             const std::function<bool(const Json&)>& kill_when = nullptr) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::setenv("DHV_LOCAL_SERVER", "1", 1);
    ::execl(kTool.c_str(), "dhv-patch", "--install-dir", install.c_str(), "--slug", "dhv", "--version",
            version.c_str(), "--manifest-url", "https://unused.invalid/m", "--chunks-url",
            "https://unused.invalid/c", "--validate", "--patch-workers", "2", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string pending;
  char buf[4096];
  bool killed = false;
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto line = Json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (!killed && kill_when && kill_when(line)) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out[fs::relative(it->path(), root).string()] = it->is_regular_file() ? read_file(it->path()) : "<dir>";
  }
  return out;
}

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
        return processing_with(l,
                               [](const Json& ph) { return ph["assembly"]["filesCurrent"].get<int>() >= 8; });
      },
      [](const Json& l) {
        return processing_with(l,
                               [](const Json& ph) { return ph["download"]["bytesCurrent"].get<long>() > 0; });
      },
  };
  auto before = snapshot(tmp.path(), install);
  for (const auto& when : points) EXPECT_EQ(run_tool(install, "1.0", when), -SIGKILL);
  EXPECT_TRUE(fs::exists(install / "dhv" / core::kPatchMarkerName));
  EXPECT_TRUE(launcher_rows(install / "launcher.db").empty());

  server.bundle_delay(std::chrono::milliseconds(0));
  ASSERT_EQ(run_tool(install, "1.0"), 0);
  for (const auto& [path, content] : files) {
    auto got = read_file(install / "dhv" / path);
    EXPECT_EQ(file_hash_of(got.data(), got.size()), file_hash_of(content.data(), content.size())) << path;
  }
  EXPECT_EQ(snapshot(tmp.path(), install), before);  // nothing outside the install directory changed
  // Outside the game directory only launcher.db appeared, holding just the recorded version.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(install)) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"dhv", "launcher.db"}));
  EXPECT_EQ(launcher_rows(install / "launcher.db"),
            (std::vector<std::pair<std::string, std::string>>{{"v", "dhv=1.0"}}));
  EXPECT_FALSE(fs::exists(install / "dhv" / core::kPatchMarkerName));
}

}  // namespace
}  // namespace dhv::patch
