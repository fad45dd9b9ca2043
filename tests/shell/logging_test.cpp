// The log: its line format, the file's size limit and safety, the page's log calls, and where the log folder
// is.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/log_file.hpp"
#include "shell/log_location.hpp"
#include "shell/plugins.hpp"
#include "support/fake_app.hpp"

namespace dhv {
namespace {

using log::FileSink;
using log::Level;
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LocalZone {
 public:
  // env_ is initialized before the constructor's body, so tzset() reads the new TZ value.
  explicit LocalZone(const char* tz) : env_("TZ", tz) { tzset(); }
  ~LocalZone() { tzset(); }

 private:
  test::ScopedEnv env_;
};

TEST(LogLine, FormatIsBracketedDateTimeLevelTargetInLocalTime) {
  // A POSIX TZ offset counts hours west as positive, so the minus sign means east and 17:05:09 UTC
  // prints as 18:05:09.
  LocalZone zone("UTC-1");     // one hour east of UTC
  std::time_t t = 1772903109;  // 2026-03-07 17:05:09 UTC
  EXPECT_EQ(log::format_line(t, Level::Info, "dhv_patcher_app_lib", "Cancellation requested"),
            "[2026-03-07][18:05:09][INFO][dhv_patcher_app_lib] Cancellation requested\n");
  // format_line passes a line break in the message through unchanged. Text from the page has its
  // control characters escaped earlier, by the plugin's log call.
  EXPECT_EQ(log::format_line(t, Level::Warn, "webview:main@x.js:1:2", "two\nlines"),
            "[2026-03-07][18:05:09][WARN][webview:main@x.js:1:2] two\nlines\n");
  // Time zero is a real time here, not "unset": one hour east of UTC it is 01:00:00. The 31
  // characters compared end just after the target's first letter.
  EXPECT_EQ(log::format_line(0, Level::Error, "t", "m").substr(0, 31), "[1970-01-01][01:00:00][ERROR][t");
}

// The sink adds the line's length to the file's size before writing. A sum equal to the limit
// still fits; a larger one empties the file first, so afterwards it holds the new line alone and
// the earlier text is gone from it.
TEST(LogFile, RestartsBeforeALineThatWouldPassTheLimit) {
  test::TempDir dir;
  const std::uint64_t max = 100;
  auto sink = FileSink::open(dir.path(), "Duskhollow.log", max);
  ASSERT_TRUE(sink) << sink.error();
  auto& s = *sink.value();
  const fs::path file = dir / "Duskhollow.log";
  s.write_line(std::string(90, 'a'));  // 10 short of the limit
  s.write_line(std::string(10, 'b'));  // fits exactly
  EXPECT_EQ(fs::file_size(file), 100u);
  s.write_line("c");  // any line now starts a new file
  EXPECT_EQ(read(file), "c");
  s.write_line(std::string(99, 'd'));  // 1 + 99 fits
  EXPECT_EQ(fs::file_size(file), 100u);
  // 100 + 20 passes the limit, so only these 20 bytes remain. That sets up the next step, where
  // neither part is over the limit but the sum of 101 is.
  s.write_line(std::string(20, 'e'));
  EXPECT_EQ(read(file), std::string(20, 'e'));
  s.write_line(std::string(81, 'f'));  // 20 + 81 > 100
  EXPECT_EQ(read(file), std::string(81, 'f'));
}

TEST(LogFile, OversizedLineIsWrittenWholeAndTheNextStartsAgain) {
  test::TempDir dir;
  auto sink = FileSink::open(dir.path(), "x.log", 10);
  ASSERT_TRUE(sink);
  // A line longer than the whole limit is neither cut nor refused: all 25 bytes go into a file
  // limited to 10. The limit can thus be passed by one line, and the next write, at 25 + 1, starts
  // again.
  sink.value()->write_line(std::string(25, 'x'));
  EXPECT_EQ(fs::file_size(dir / "x.log"), 25u);
  sink.value()->write_line("y");
  EXPECT_EQ(read(dir / "x.log"), "y");
}

TEST(LogFile, FullFileAtStartIsDeletedAndSmallerOneAppended) {
  test::TempDir dir;
  { std::ofstream(dir / "full.log") << std::string(10, 'z'); }
  { std::ofstream(dir / "part.log") << "old\n"; }
  // At opening, a file of exactly the limit already counts as full: 10 bytes against 10. The size
  // of 0 afterwards shows that open() also created the new, empty file at once, before any line
  // was written.
  auto full = FileSink::open(dir.path(), "full.log", 10);
  ASSERT_TRUE(full);
  EXPECT_EQ(fs::file_size(dir / "full.log"), 0u);
  auto part = FileSink::open(dir.path(), "part.log", 10);
  ASSERT_TRUE(part);
  // The 4 bytes already there and these 4 make 8, below the limit of 10, so the old text must
  // survive.
  part.value()->write_line("new\n");
  EXPECT_EQ(read(dir / "part.log"), "old\nnew\n");
}

TEST(LogFile, RefusesASymbolicLinkAndMakesMissingDirectories) {
  test::TempDir dir;
  // The link's target does not exist, so an open that followed the link would create it. The test
  // therefore checks both that open() fails and that no target appeared.
  fs::create_symlink(dir / "target", dir / "link.log");
  auto linked = FileSink::open(dir.path(), "link.log");
  EXPECT_FALSE(linked);
  EXPECT_FALSE(fs::exists(dir / "target"));
  auto nested = FileSink::open(dir / "a" / "b", "Duskhollow.log");
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_TRUE(fs::is_regular_file(dir / "a" / "b" / "Duskhollow.log"));
}

TEST(LogFile, FacadeDropsRecordsBelowInfo) {
  test::TempDir dir;
  auto sink = FileSink::open(dir.path(), "f.log");
  ASSERT_TRUE(sink);
  // Sinks are registered for the whole process. This one is removed again before the file is read,
  // so records logged later do not reach it.
  log::add_sink(sink.value());
  log::set_max_level(Level::Info);
  log::debug("t", "{}", "dropped");
  log::trace("t", "dropped");
  log::info("t", "kept {}", 1);
  log::error("t", "kept {}", 2);
  log::remove_sink(sink.value());
  std::string text = read(dir / "f.log");
  // The records carry the current time, so the checks look only for the part of the line that
  // follows it.
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("][INFO][t] kept 1\n"), std::string::npos);
  EXPECT_NE(text.find("][ERROR][t] kept 2\n"), std::string::npos);
}

TEST(LogCall, LevelNumbersAndTargetsOfThePage) {
  // Only the whole numbers 1 to 5 name a level, from the least to the most severe. 3.5 is not
  // rounded to Info and the text "3" is not converted; both give no level, just as 0 and 6 do.
  const std::pair<Json, std::optional<Level>> cases[] = {
      {1, Level::Trace},   {2, Level::Debug},   {3, Level::Info},       {4, Level::Warn},
      {5, Level::Error},   {0, std::nullopt},   {6, std::nullopt},      {-1, std::nullopt},
      {3.5, std::nullopt}, {"3", std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& [value, level] : cases) EXPECT_EQ(shell::level_from_number(value), level) << value;
  EXPECT_EQ(shell::webview_target(Json{{"message", "m"}}), "webview");
  EXPECT_EQ(shell::webview_target(Json{{"location", "App@index.js:3:9"}}), "webview:App@index.js:3:9");
}

TEST(LogDir, ChosenFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  // XDG_STATE_HOME wins over HOME. With neither set, the home folder comes from the password
  // database entry of the effective user, so a missing HOME still leads to a folder of the
  // player's own.
  const std::pair<Env, std::string> cases[] = {
      {{{"XDG_STATE_HOME", "/var/state"}, {"HOME", "/home/p"}}, "/var/state/dhv/logs"},
      {{{"HOME", "/home/p"}}, "/home/p/.local/state/dhv/logs"},
      {{}, std::string(::getpwuid(::geteuid())->pw_dir) + "/.local/state/dhv/logs"},  // never under /tmp
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/p"}}, "dhv/logs"},
  };
  for (const auto& [env, expected] : cases) {
    // The lookup keeps an unset name (nullopt) apart from one set to empty text, because
    // choose_log_dir treats the two differently.
    auto lookup = [&vars = env](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(shell::choose_log_dir(lookup).value(), fs::path(expected));
  }
  // The byte 0xff never occurs in UTF-8. env_text answers for such a value as if the variable were
  // not set, so callers do not get text that is not valid.
  test::ScopedEnv bad("XDG_STATE_HOME", std::string("/var/\xff"));
  EXPECT_EQ(env_text("XDG_STATE_HOME"), std::nullopt);
}

TEST(LogDir, FallsBackToTheTemporaryDirectoryWithOneWarning) {
  test::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // XDG_STATE_HOME names a regular file, so no folder can be made below it. This fails for root
  // too, whom a folder without write permission would not stop.
  std::map<std::string, std::string> env{{"XDG_STATE_HOME", (dir / "file").string()},
                                         {"TMPDIR", (dir / "tmp").string()}};
  // env is captured by reference, so the changes made to it further down are seen through this
  // same lookup.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  std::string warnings;
  auto chosen = shell::prepare_log_dir(lookup, warnings);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen.value(), dir / "tmp" / "dhv-logs");
  EXPECT_TRUE(fs::is_directory(chosen.value()));
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
  EXPECT_TRUE(
      warnings.starts_with("Failed to create logs directory at " + (dir / "file/dhv/logs").string() + ": "));
  EXPECT_TRUE(warnings.ends_with(". Falling back to " + (dir / "tmp/dhv-logs").string() + ".\n"));

  env["XDG_STATE_HOME"] = (dir / "ok").string();
  // Cleared so that the emptiness checked below speaks for the second call alone: a first choice
  // that works gives no warning.
  warnings.clear();
  auto second = shell::prepare_log_dir(lookup, warnings);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value(), dir / "ok/dhv/logs");
  EXPECT_TRUE(warnings.empty());

  // Now both places lie below a regular file. With no folder left to try, prepare_log_dir returns
  // an error instead of a path.
  env["TMPDIR"] = (dir / "file").string();
  env["XDG_STATE_HOME"] = (dir / "file").string();
  auto fatal = shell::prepare_log_dir(lookup, warnings);
  ASSERT_FALSE(fatal);
  EXPECT_TRUE(fatal.error().starts_with("Failed to create fallback logs directory: "));
}

TEST(LogDir, APlantedFallbackIsRefused) {
  test::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  fs::create_directories(dir / "elsewhere");
  struct Case {
    std::string name;
    // Puts something at the fallback's path before prepare_log_dir runs. A folder already there is
    // fine if it is the user's own; a link is refused wherever it leads.
    std::function<void(const fs::path& fallback)> plant;
    bool taken;
    std::string reason;
    bool needs_root = false;  // only root can give a folder away
  } cases[] = {
      {"own folder", [](const fs::path& f) { fs::create_directories(f); }, true, ""},
      {"link to a folder", [&](const fs::path& f) { fs::create_directory_symlink(dir / "elsewhere", f); },
       false, "is a symbolic link"},
      {"dangling link", [&](const fs::path& f) { fs::create_directory_symlink(dir / "nowhere", f); }, false,
       ""},
      {"another user's folder",
       [](const fs::path& f) {
         fs::create_directories(f);
         // This case runs only as root, whose id is 0, so the folder's owner becomes user 4242. A
         // failed ASSERT here leaves only the lambda, not the whole test.
         ASSERT_EQ(::chown(f.c_str(), ::geteuid() + 4242, ::getegid()), 0);
       },
       false, "belongs to another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // Each case has its own temporary folder, so what one case plants at dhv-logs is not found by
    // the next.
    const fs::path tmp = dir / c.name;
    fs::create_directories(tmp);
    c.plant(tmp / "dhv-logs");
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      // The first choice lies below a regular file and always fails, which forces each case onto
      // the planted fallback.
      if (std::string_view(name) == "XDG_STATE_HOME") return (dir / "file").string();
      if (std::string_view(name) == "TMPDIR") return tmp.string();
      return std::nullopt;
    };
    std::string warnings;
    auto chosen = shell::prepare_log_dir(lookup, warnings);
    if (c.taken) {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(chosen.value(), tmp / "dhv-logs");
      continue;
    }
    ASSERT_FALSE(chosen);
    EXPECT_TRUE(chosen.error().starts_with("Failed to create fallback logs directory: ")) << chosen.error();
    // An empty reason is found at position 0 of any text, so for the dangling link only the start
    // of the message is really checked.
    EXPECT_NE(chosen.error().find(c.reason), std::string::npos) << chosen.error();
    EXPECT_FALSE(fs::exists(dir / "nowhere"));  // nothing was made through the link
  }
}

// The log names the player's account and machine: the chosen folder is taken only when it is the player's and
// nobody else can write it (else the checked fallback), and the log file is the player's alone.
TEST(LogDir, TheChosenFolderMustBeOursAndTheLogPrivate) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& logs)> plant;
    bool taken;
    bool needs_root = false;
  } cases[] = {
      {"missing", [](const fs::path&) {}, true},
      {"open to everyone",
       [](const fs::path& l) {
         fs::create_directories(l);
         // Set in a separate step because the mode create_directories gives is narrowed by the
         // process's umask, which could leave the folder closed to others and the case without
         // meaning.
         fs::permissions(l, fs::perms(0777));
       },
       false},
      {"a link",
       [](const fs::path& l) {
         fs::create_directories(l.parent_path());
         // For state/dhv/logs the link leads to state, an existing folder of the same user. The
         // refusal thus comes from its being a link, not from a missing target or a foreign owner.
         fs::create_directory_symlink(l.parent_path().parent_path(), l);
       },
       false},
      {"another user's",
       [](const fs::path& l) {
         fs::create_directories(l);
         ASSERT_EQ(::chown(l.c_str(), 65534, 65534), 0);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    test::TempDir dir;
    const fs::path logs = dir / "state/dhv/logs";
    c.plant(logs);
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_STATE_HOME") return (dir / "state").string();
      if (std::string_view(name) == "TMPDIR") return (dir / "tmp").string();
      return std::nullopt;
    };
    std::string warnings;
    auto chosen = shell::prepare_log_dir(lookup, warnings);
    // Unlike a bad fallback, a bad first choice is no error: each case here must end with a usable
    // folder, either logs itself or the one below tmp.
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen.value(), c.taken ? logs : dir / "tmp/dhv-logs");
    // The mask holds the group's write bit and all three bits for others. Mode 0750 would pass;
    // 0770 fails on group write and 0755 on the access left to others.
    EXPECT_EQ(fs::status(chosen.value()).permissions() & (fs::perms::group_write | fs::perms::others_all),
              fs::perms::none);
    auto sink = FileSink::open(chosen.value(), "Duskhollow.log", 1000);
    ASSERT_TRUE(sink) << sink.error();
    // The whole mode is compared, so a read bit for the group would fail here even though the
    // folder check above lets one pass.
    EXPECT_EQ(fs::status(chosen.value() / "Duskhollow.log").permissions(), fs::perms(0600));
  }
}

}  // namespace
}  // namespace dhv
