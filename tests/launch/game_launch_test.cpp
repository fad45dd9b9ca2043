// Starting the game: prefix provisioning, the managed umu-run, the states shown on the way, the clean
// environment the game gets, and whether it still runs.
#include "launch/game_launch.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/database.hpp"
#include "core/game_state.hpp"
#include "core/paths.hpp"
#include "launch/launch_test_util.hpp"
#include "support/fake_app.hpp"
#include "support/fake_umu_run.hpp"

namespace dhv::launch {
namespace {
namespace fs = std::filesystem;
using test::FakeUmuRun;
using test::ScopedEnv;

// Runs start_game against a fake umu-run that records its invocations, then checks the recorded
// arguments, environment and folder and the state events the app was sent. A launch passes up to
// three stages: getting umu-run, creating the prefix, starting the game. Tests skip the first by
// naming a program in DHV_UMU_RUN and the second by making drive_c beforehand, so the expected
// events show which stages ran. Game state, data folder and the tracked game are process-wide, so
// the fixture resets them before each test.
constexpr const char* kToken = "tok-SECRET-4242";
const std::string kPython3Missing =
    "python3 was not found on this system. It is required to run the game via Proton. Install python3 "
    "through your "
    "distribution's package manager.";

OJson ready(const std::string& version) {
  return {{"type", "Ready"}, {"data", {{"version", version}}}};
}
OJson preparing(const std::string& message) {
  return {{"type", "PreparingRuntime"}, {"data", {{"message", message}}}};
}

// Leaves a test with an installed game at version 1.2.3, a working fake umu-run and no prefix, so
// a plain launch() runs createprefix and then the game.
class GameLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    core::testing_only::reset_game_state();
    core::testing_only::reset_app_data_dir();
    testing_only::reset_proc();
    // Unset first, so that values from the shell that started the tests cannot steer the launch or
    // the fake.
    for (const char* name : {"APPIMAGE", "OWD", "APPDIR", "DHV_WINEPREFIX", "DHV_PROTONPATH",
                             "FAKE_UMU_LAYOUT", "FAKE_UMU_STDERR_LINES", "FAKE_UMU_EXIT", "FAKE_UMU_FLOOD",
                             "FAKE_UMU_GAME_EXIT", "FAKE_UMU_GAME_SIGNAL"})
      set_env(name, std::nullopt);
    set_env("XDG_DATA_HOME", (dir_ / "data").string());
    app_.exe = dir_ / "install" / "dhv_launcher";
    fs::create_directories(game_dir());
    std::ofstream(game_dir() / "dhv.exe") << "MZ";
    fake_ = std::make_unique<FakeUmuRun>(dir_ / "umu");
    set_env("DHV_UMU_RUN", fake_->program().string());

    ASSERT_TRUE(core::get_install_dir(app_).ok());
    auto db = core::open_launcher_db();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(core::create_launcher_tables(*db).ok());
    ASSERT_TRUE(core::set_version("dhv", "1.2.3").ok());
    logs_ = std::make_unique<test_util::LogCapture>();
  }

  void TearDown() override {
    logs_.reset();
    testing_only::reset_proc();
  }

  // The value lasts until the fixture goes, so later cases of the same test still see it; a local
  // ScopedEnv ends with its block.
  void set_env(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }

  fs::path game_dir() const { return dir_ / "install" / "dhv"; }
  // The prefix a launch uses without DHV_WINEPREFIX. Its drive_c may sit in a further pfx folder,
  // hence the paths ending in pfx/pfx/drive_c in the tests below.
  fs::path default_prefix() const { return dir_ / "data" / "dhv" / "dhv" / "pfx"; }

  // Payloads of the state events in the order sent, counted from the last app_.clear().
  std::vector<OJson> states() const {
    std::vector<OJson> out;
    for (auto& e : app_.events_named(core::kGameStateChanged)) out.push_back(e.payload);
    return out;
  }

  Result<void, std::string> launch(const LaunchOptions& options = {}) {
    return start_game(app_, "dhv", kToken, options);
  }

  // A PATH directory with python3 and nothing else.
  fs::path python_only_dir() {
    // With this PATH a umu-run installed on the machine cannot be found, so the managed install
    // has to be used.
    fs::path bin = dir_ / "pybin";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/python3", bin / "python3");
    return bin;
  }

  // Points the managed install at a fetcher that serves the fake umu-run in a release-shaped archive.
  LaunchOptions managed_options(std::atomic<int>& fetches) {
    LaunchOptions o;
    std::string archive = FakeUmuRun::archive({{"umu/umu-run", FakeUmuRun::script()}});
    o.umu.release.sha256 = test_util::sha256_hex(archive);
    // The fetcher owns a copy of the archive but refers to the caller's counter, which must
    // therefore outlive the options.
    o.umu.fetch = [archive, &fetches](const std::string&) -> Result<std::string, core::PatchError> {
      ++fetches;
      return archive;
    };
    return o;
  }

  // Declared first and so destroyed last: the fake and the app's paths live in this folder.
  test::TempDir dir_;
  test::FakeApp app_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<FakeUmuRun> fake_;
  std::unique_ptr<test_util::LogCapture> logs_;
};

TEST_F(GameLaunch, FirstLaunchProvisionsPrefixAndStartsGameWithCleanEnvironment) {
  set_env("APPDIR", "/tmp/.mount_ab");
  // Entries are matched by path component: /tmp/.mount_ab/usr/bin lies in APPDIR and goes,
  // /tmp/.mount_abc/bin only begins with the same letters and stays, and so does the empty entry
  // between the colons.
  set_env("PATH", "/tmp/.mount_ab/usr/bin:/usr/bin::/tmp/.mount_abc/bin");
  set_env("LD_LIBRARY_PATH", "/tmp/.mount_ab/usr/lib");
  set_env("APPIMAGE", "/home/p/Duskhollow.AppImage");
  set_env("PYTHONHOME", "/tmp/.mount_ab/usr");
  set_env("KEPT_BY_CHILD", "yes");

  auto r = launch();
  ASSERT_TRUE(r.ok()) << r.error();

  auto runs = fake_->wait_for(2);
  ASSERT_EQ(runs.size(), 2u);
  // Built from the full current environment, so a variable lost or added by mistake fails too, not
  // just the ones named here.
  std::map<std::string, std::string> expected;
  for (auto& [k, v] : current_environment()) expected[k] = v;
  for (auto name : {"APPDIR", "APPIMAGE", "LD_LIBRARY_PATH", "PYTHONHOME"}) expected.erase(name);
  expected["PATH"] = "/usr/bin::/tmp/.mount_abc/bin";
  expected["WINEPREFIX"] = default_prefix().string();
  expected["GAMEID"] = "umu-duskhollow";
  expected["PROTONPATH"] = "GE-Proton";

  EXPECT_EQ(runs[0].kind, "createprefix");
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"createprefix"});
  EXPECT_EQ(runs[1].kind, "game");
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{(game_dir() / "dhv.exe").string(), "--token", kToken}));
  for (auto& run : runs) {
    EXPECT_EQ(run.env, expected) << run.kind;
    EXPECT_EQ(run.cwd, fs::canonical(game_dir()).string()) << run.kind;
  }
  EXPECT_TRUE(prefix_is_provisioned(default_prefix()));
  // No download state appears because DHV_UMU_RUN names the program; Ready comes back with the
  // stored version once the prefix is made.
  EXPECT_EQ(states(), (std::vector<OJson>{preparing(kSettingUpProton), ready("1.2.3")}));
  // Comparing against the constant cannot notice a change of its text; the fixed number notices a
  // change of its length.
  EXPECT_EQ(std::string(kSettingUpProton).size(), 68u);
  // The token is passed as an argument but must not reach any log record.
  for (auto& line : logs_->lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(GameLaunch, PreparedLaunchWritesNoStateAndHonoursOverrides) {
  fs::create_directories(dir_ / "own-prefix" / "drive_c");  // drive_c directly in the prefix counts
  // Both prefixes are ready, so neither case runs createprefix and each adds exactly one recorded
  // run.
  fs::create_directories(default_prefix() / "pfx" / "drive_c");
  struct Case {
    const char* what;
    std::optional<std::string> wineprefix;
    std::optional<std::string> proton;
    fs::path expected_prefix;
    std::string expected_proton;
  } cases[] = {
      {"overrides", (dir_ / "own-prefix").string(), "/opt/proton-9", dir_ / "own-prefix", "/opt/proton-9"},
      {"prefix not valid UTF-8 is ignored", std::string("/tmp/\xff\xfe"), std::nullopt, default_prefix(),
       "GE-Proton"},
  };
  std::size_t runs_before = 0;
  for (auto& c : cases) {
    ScopedEnv wp("DHV_WINEPREFIX", c.wineprefix);
    ScopedEnv pp("DHV_PROTONPATH", c.proton);
    auto r = launch();
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    auto runs = fake_->wait_for(runs_before + 1);
    ASSERT_EQ(runs.size(), runs_before + 1) << c.what;
    EXPECT_EQ(runs.back().kind, "game") << c.what;
    EXPECT_EQ(runs.back().env["WINEPREFIX"], c.expected_prefix.string()) << c.what;
    EXPECT_EQ(runs.back().env["PROTONPATH"], c.expected_proton) << c.what;
    runs_before = runs.size();
  }
  EXPECT_TRUE(states().empty());
}

// What is on disk decides, not the exit status: status 1 with a drive_c succeeds, status 3 without
// one fails. The error quotes the last five stderr lines, but a flood with no line feed is a
// single line, so a limit in bytes has to apply as well.
TEST_F(GameLaunch, CreateprefixOutcomes) {
  const std::string failed =
      "Compatibility runtime setup did not produce a usable Proton prefix (exit status: 3). "
      "Details:\n";
  struct Case {
    const char* what;
    std::string layout, stderr_lines, exit, flood;
    std::string error;  // empty: success
  } cases[] = {
      {"eight stderr lines keep the last five", "none", "8", "3", "",
       failed + "err 4\nerr 5\nerr 6\nerr 7\nerr 8"},
      {"empty stderr", "none", "0", "3", "", failed},
      {"failure status but prefix made", "pfx", "2", "1", "", ""},
      {"drive_c directly in the prefix", "root", "0", "0", "", ""},
      {"chatty child", "pfx", "1", "0", "1048576", ""},
      // Only the end of a flood is kept: the error is no larger than 64 KiB of it.
      {"flood without a line feed", "none", "0", "3", "1048576", failed + std::string(65536, 'e')},
  };
  int n = 0;
  // Records add up over the cases. A failure adds createprefix alone, a success the game as well,
  // so the totals run 1, 2, 4, 6, 8, 9.
  std::size_t runs = 0;
  for (auto& c : cases) {
    // A new prefix for each case; one made by an earlier case would let the launch skip
    // createprefix.
    ScopedEnv prefix("DHV_WINEPREFIX", (dir_ / ("prefix" + std::to_string(n++))).string());
    ScopedEnv layout("FAKE_UMU_LAYOUT", c.layout);
    ScopedEnv lines("FAKE_UMU_STDERR_LINES", c.stderr_lines);
    ScopedEnv exit("FAKE_UMU_EXIT", c.exit);
    ScopedEnv flood("FAKE_UMU_FLOOD", c.flood.empty() ? std::nullopt : std::optional(c.flood));
    app_.clear();
    auto r = launch();
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
      runs += 2;
      EXPECT_EQ(fake_->wait_for(runs).size(), runs) << c.what;  // createprefix and the game
    } else {
      runs += 1;
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // Ready returns after a failure too, so the interface is not left in the preparing state.
    EXPECT_EQ(states(), (std::vector<OJson>{preparing(kSettingUpProton), ready("1.2.3")})) << c.what;
  }
  bool logged = false;
  for (auto& line : logs_->lines())
    logged |= line == "INFO Proton prefix provisioned successfully (umu exit: exit status: 1)";
  EXPECT_TRUE(logged);
}

// The set-up is over when its process ends, whatever helper it left holding its output streams.
TEST_F(GameLaunch, CreateprefixEndsWithItsProcessNotItsPipes) {
  // A launch that waited for the streams to close would return only after the helper had ended,
  // when its lingered record could already exist.
  ScopedEnv linger("FAKE_UMU_LINGER", "5");
  auto r = launch();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(dir_ / "umu" / "records" / "lingered"));
  EXPECT_EQ(fake_->wait_for(2).size(), 2u);  // createprefix and the game
  EXPECT_EQ(states(), (std::vector<OJson>{preparing(kSettingUpProton), ready("1.2.3")}));
}

TEST_F(GameLaunch, FailuresBeforeAnyPreparationLeaveStateAlone) {
  // With the default prefix ready, the umu-run case below gets as far as starting the game without
  // any state being sent.
  fs::create_directories(default_prefix() / "pfx" / "drive_c");
  // A regular file as parent makes creating the folder below it fail with error 20, Not a
  // directory.
  std::ofstream(dir_ / "a-file") << "x";
  struct Case {
    const char* what;
    std::string slug;
    std::function<void()> arrange;
    std::string error_prefix;
  } cases[] = {
      {"bad slug", "../etc", nullptr, "Invalid game slug: ../etc"},
      {"no executable", "dhv_ptr", nullptr,
       "Game executable not found at " + (dir_ / "install" / "dhv_ptr" / "dhv.exe").string()},
      {"prefix not creatable", "dhv", [&] { set_env("DHV_WINEPREFIX", (dir_ / "a-file" / "pfx").string()); },
       "Failed to create Wine prefix directory: Not a directory (os error 20)"},
      {"DHV_UMU_RUN names nothing", "dhv",
       [&] {
         // Undoes the previous case, whose DHV_WINEPREFIX would otherwise stop this launch
         // earlier.
         set_env("DHV_WINEPREFIX", std::nullopt);
         set_env("DHV_UMU_RUN", (dir_ / "missing" / "umu-run").string());
         set_env("PATH", fake_->program().parent_path().string() + ":/usr/bin");  // never tried
       },
       "Could not run " + (dir_ / "missing" / "umu-run").string() +
           " \u2014 the file is missing or python3 is not installed on this system."},
  };
  for (auto& c : cases) {
    if (c.arrange) c.arrange();
    auto r = start_game(app_, c.slug, kToken);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error_prefix) << c.what;
  }
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(fake_->invocations().empty());
  EXPECT_FALSE(is_game_running());
}

TEST_F(GameLaunch, Python3MissingStopsBeforeInstalling) {
  set_env("DHV_UMU_RUN", std::nullopt);
  fs::create_directories(dir_ / "emptybin");
  set_env("PATH", (dir_ / "emptybin").string());
  std::atomic<int> fetches{0};
  auto r = launch(managed_options(fetches));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kPython3Missing);
  EXPECT_EQ(kPython3Missing.size(), 141u);
  // The search for python3 comes before the download, but after the downloading state is sent, so
  // that state has to be taken back.
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(states(), (std::vector<OJson>{preparing(kDownloadingRuntime), ready("1.2.3")}));
}

TEST_F(GameLaunch, InstallsManagedUmuRunOnceAndReusesIt) {
  set_env("DHV_UMU_RUN", std::nullopt);
  set_env("PATH", python_only_dir().string());
  std::atomic<int> fetches{0};
  auto options = managed_options(fetches);

  auto r = launch(options);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(states(), (std::vector<OJson>{preparing(kDownloadingRuntime), preparing(kSettingUpProton),
                                          ready("1.2.3")}));
  const fs::path managed = dir_ / "data" / "dhv" / "runtime" / "umu" / "1.4.4" / "umu-run";
  EXPECT_TRUE(fs::is_regular_file(managed));

  app_.clear();
  r = launch(options);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(states().empty());
  EXPECT_EQ(fetches, 1);
  // One createprefix and two games: the second launch reused both the program and the prefix.
  auto runs = fake_->wait_for(3);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].kind, "createprefix");
  EXPECT_EQ(runs[2].kind, "game");

  // A failed installation is handed back unchanged and the state is put back.
  fs::remove(managed);
  options.umu.release.sha256 = std::string(64, '0');
  app_.clear();
  r = launch(options);
  ASSERT_FALSE(r.ok());
  // rfind from position 0 tests how the text starts; the digest that follows is left out.
  EXPECT_EQ(r.error().rfind("Compatibility runtime download failed verification (expected sha256 " +
                                std::string(64, '0') + ", got ",
                            0),
            0u)
      << r.error();
  EXPECT_EQ(states(), (std::vector<OJson>{preparing(kDownloadingRuntime), ready("1.2.3")}));
}

TEST_F(GameLaunch, IsGameRunningFollowsTheLastLaunchAndLeavesNoZombies) {
  // Prepared in advance so that each launch records the game alone and runs[0] and runs[1] are the
  // two games.
  fs::create_directories(default_prefix() / "pfx" / "drive_c");
  EXPECT_FALSE(is_game_running());

  ASSERT_TRUE(launch().ok());
  auto runs = fake_->wait_for(1);
  ASSERT_EQ(runs.size(), 1u);
  const pid_t first = runs[0].pid;
  EXPECT_TRUE(is_game_running());

  ASSERT_TRUE(launch().ok());
  runs = fake_->wait_for(2);
  ASSERT_EQ(runs.size(), 2u);
  const pid_t second = runs[1].pid;

  // The first game ends: the second is still tracked, and the first does not linger as a zombie.
  fake_->kill_game(first);
  // Both must hold in one poll: a zombie keeps its /proc entry, so the entry vanishes only once
  // the launcher has collected the first game, while the second still counts as running.
  EXPECT_TRUE(test_util::eventually([&] {
    bool running = is_game_running();
    return running && !fs::exists(fs::path("/proc") / std::to_string(first));
  }));

  fake_->kill_game(second);
  EXPECT_TRUE(test_util::eventually([] { return !is_game_running(); }));
  EXPECT_FALSE(is_game_running());
}

// A game that ends at once is no silent non-event: its end is kept for the interface and, when it failed,
// logged at Warn with the status, once however often it is asked about.
TEST_F(GameLaunch, AnEarlyEndIsKeptAndAFailedOneIsLoggedAtWarn) {
  fs::create_directories(default_prefix() / "pfx" / "drive_c");
  struct Case {
    const char* variable;
    const char* value;
    // Status text, success, and whether the end came within the early window, in that order.
    GameExit want;
  };
  const Case cases[] = {
      {"FAKE_UMU_GAME_EXIT", "4", {"exit status: 4", false, true}},
      {"FAKE_UMU_GAME_SIGNAL", "KILL", {"signal: 9 (SIGKILL)", false, true}},
      {"FAKE_UMU_GAME_EXIT", "0", {"exit status: 0", true, true}},
  };
  EXPECT_FALSE(last_game_exit().has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv ending(c.variable, c.value);
    logs_ = std::make_unique<test_util::LogCapture>();
    ASSERT_TRUE(launch().ok());
    ASSERT_TRUE(test_util::eventually([] { return !is_game_running(); }));
    // This second question must not log again; the count of warnings below would show it.
    EXPECT_FALSE(is_game_running());
    auto exit = last_game_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(to_json(*exit), to_json(c.want));
    std::vector<std::string> warnings;
    for (auto& line : logs_->lines())
      if (line.starts_with("WARN")) warnings.push_back(line);
    if (c.want.success) {
      // front() is evaluated only when the check fails, and then the list is not empty.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("The game closed "), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("(" + c.want.status + ")"), std::string::npos) << warnings[0];
    }
  }

  // A new launch forgets the previous end; a game that fails after the first seconds is no early failure.
  ASSERT_TRUE(launch().ok());
  auto runs = fake_->wait_for(4);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_TRUE(is_game_running());
  EXPECT_FALSE(last_game_exit().has_value());
  {
    std::lock_guard lock(PROC.mu);
    // Moves the start back by the whole window, under the lock that guards it, so the test need
    // not wait for the window to pass.
    PROC.started -= kEarlyExitWindow;
  }
  logs_ = std::make_unique<test_util::LogCapture>();
  fake_->kill_game(runs[3].pid);
  ASSERT_TRUE(test_util::eventually([] { return last_game_exit().has_value(); }));
  EXPECT_EQ(to_json(*last_game_exit()), to_json(GameExit{"signal: 15 (SIGTERM)", false, false}));
  for (auto& line : logs_->lines()) EXPECT_FALSE(line.starts_with("WARN")) << line;
}

}  // namespace
}  // namespace dhv::launch
