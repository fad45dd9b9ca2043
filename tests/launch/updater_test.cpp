// The launcher's self-update: each outcome's events and loop guard, the headers it sends, failed updates not
// fetched again, and the AppImage replaced and restarted safely.
#include "launch/updater.hpp"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/game_state.hpp"
#include "core/paths.hpp"
#include "platform/log.hpp"
#include "platform/sqlite.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "support/minisign_tool.hpp"

namespace dhv::launch {
namespace {

using test::FakeApp;
using test::MinisignKey;
using test::ScopedEnv;
using test::TempDir;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// fails rather than the read itself.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps each log message as one line, "LEVEL [target] message", so tests can compare whole lines.
// Flows log from background threads while the test reads, hence the mutex around each access.
class LogCapture : public log::Sink {
 public:
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{} [{}] {}", log::level_name(level), target, message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    // Works on the copy that lines() takes under the lock. Taking mu_ here as well would deadlock,
    // as std::mutex cannot be locked twice by one thread.
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records what the update flow asks for and touches no file. An empty error string means success,
// and tests set one to make that step fail.
class FakeInstaller : public UpdateInstaller {
 public:
  Result<void, std::string> can_install() override {
    std::lock_guard lock(mu);
    if (!can_install_error.empty()) return err(can_install_error);
    return {};
  }
  void remove_leftovers() override { ++leftover_sweeps; }
  Result<void, std::string> install(std::span<const std::uint8_t> bytes) override {
    // Counted before the mutex is taken. With the lock held from the start, two overlapping calls
    // would queue up and max_active could not rise above 1.
    int now = ++active;
    max_active = std::max(max_active.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window two flows could share
    --active;
    std::lock_guard lock(mu);
    // A refused install returns before it is recorded, so `installed` holds just the successful
    // ones.
    if (!install_error.empty()) return err(install_error);
    installed.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  // Comes back to its caller, while a real restart replaces the process. The flow therefore runs
  // to its end, and the test can look at its result and events.
  Result<void, std::string> restart(const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    restarts.push_back(args);
    return {};
  }
  std::mutex mu;
  std::string install_error, can_install_error;
  std::atomic<int> leftover_sweeps{0};
  std::vector<std::string> installed;
  std::vector<std::vector<std::string>> restarts;
  std::atomic<int> active{0}, max_active{0};
};

// The update endpoint and the download host, on the loopback server.
class FeedServer {
 public:
  static constexpr const char* kCheck = "/api/launcher/update";
  static constexpr const char* kDownload = "/download";

  // Nothing is offered until a test calls offer().
  FeedServer() { answer_check(204); }
  std::string base() const { return http.base_url(); }
  void offer(const std::string& version, const std::string& signature, std::string url = "") {
    // A status set by answer_check would otherwise still be answered in place of this offer.
    http.clear_faults(kCheck);
    http.serve_content(kCheck,
                       Json{{"version", version},
                            {"url", url.empty() ? base() + kDownload : url},
                            {"signature", signature},
                            {"notes", "Fixes"},
                            {"pub_date", "2024-05-01T00:00:00Z"}}
                           .dump(),
                       "application/json");
  }
  // From now on the check answers this status (204: nothing offered).
  void answer_check(int status) {
    http.clear_faults(kCheck);
    http.add_fault(kCheck, test::HttpFault{.status = status});
  }
  void answer_download(int status) { http.add_fault(kDownload, test::HttpFault{.status = status}); }
  void set_payload(std::string bytes) {
    // Kept beside the served copy so that tests sign, and later compare with, exactly the bytes
    // that are sent.
    payload = std::move(bytes);
    http.serve_content(kDownload, payload);
  }
  // The download without a Content-Length, in pieces of 10000 bytes.
  void send_without_length(bool on) {
    // Clearing first also makes `false` bring back the plain answer with its length. It drops a
    // status set by answer_download too.
    http.clear_faults(kDownload);
    if (on) http.add_fault(kDownload, test::HttpFault{.piece_bytes = 10000, .no_length = true});
  }
  // The last request of `path`, or an empty one when none came.
  test::RecordedRequest last(const std::string& path) const {
    auto all = http.requests();
    // Searched from the end, as the same path can be asked more than once in a test.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->path == path) return *it;
    return {};
  }

  std::string payload;
  test::TestHttpServer http;
};

// Gives each test a fresh install directory, a signing key, a loopback feed and an UpdaterEnv that
// ties them together. By default the feed offers nothing, and a test changes the server, `env` or
// `config` before it starts a flow.
class UpdaterFlow : public ::testing::Test {
 public:
  void SetUp() override {
    // The game state and the memory of failed updates belong to the process, not to the fixture,
    // so an earlier test in the same run would leak into this one.
    core::testing_only::reset_game_state();
    testing_only::forget_failed_updates();
    log::add_sink(logs);
    std::filesystem::create_directories(install_dir);
    // A new database with an empty settings table, so no attempt and no failed update is on record
    // when a test begins.
    auto db = SqliteDb::open(install_dir / "launcher.db").value();
    ASSERT_TRUE(db.exec("CREATE TABLE settings (variable TEXT PRIMARY KEY, value TEXT)").ok());
    std::string payload(40000, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern along the payload,
    // which helps a lost, doubled or swapped piece to show when the installed bytes are compared.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    server.set_payload(payload);
    // The flow must hand these to the restarted launcher unchanged, and the outcome tests compare
    // the whole list.
    env.args = std::vector<std::string>{"dhv_launcher", "--patch-workers", "3"};
    env.installer = installer;
    env.install_dir = install_dir;
    // The double braces are placeholders that the flow fills in for each check: the target becomes
    // linux-x86_64 and the version 0.27.3.
    config.endpoints = {server.base() +
                        "/api/launcher/update?target={{target}}&current_version={{current_version}}"};
    config.pubkey = key.public_key_config();
    config.current_version = "0.27.3";
  }
  // The sink list outlives the test, so without this later tests would go on writing to this
  // capture.
  void TearDown() override { log::remove_sink(logs); }

  // Offers `version` with a valid signature of the payload.
  void offer(const std::string& version, bool legacy = false) {
    // Signs the payload as it is now. A later set_payload makes this signature wrong until offer()
    // is called again.
    server.offer(version, key.sign(server.payload, legacy));
  }
  void set_attempt(const std::string& v) { ASSERT_TRUE(write_install_attempt(v, install_dir).ok()); }
  std::optional<std::string> attempt() { return last_install_attempt(install_dir); }

  // The statuses of the update_state events, a run of Downloading shown once.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : app.events_named(kUpdateStateEvent)) {
      auto s = e.payload["status"].get<std::string>();
      // How many Downloading events come depends on how the body arrives in pieces. Checking,
      // Available, four times Downloading and Ready come out as four entries, which makes the
      // expected lists stable.
      if (s == "Downloading" && !out.empty() && out.back() == s) continue;
      out.push_back(s);
    }
    return out;
  }
  // Unlike statuses(), keeps each Downloading event, for the test that matches them one by one
  // with the pieces received.
  std::vector<OJson> progress_events() {
    std::vector<OJson> out;
    for (const auto& e : app.events_named(kUpdateStateEvent))
      if (e.payload["status"] == "Downloading") out.push_back(e.payload["progress"]);
    return out;
  }

  ScopedEnv appimage{"APPIMAGE", "/opt/dhv/Duskhollow.AppImage"};
  // As when this executable runs from the image mounted there: the APPIMAGE above is then its own.
  ScopedEnv appdir{"APPDIR", std::filesystem::canonical("/proc/self/exe").parent_path().string()};
  TempDir tmp;
  // Members are built in the order they are declared: this path and the key below need `tmp`, so
  // it has to come first.
  std::filesystem::path install_dir = tmp.path() / "install";
  MinisignKey key{tmp.path(), "feed"};
  FeedServer server;
  FakeApp app;
  // Shared with `env`, so the test can set errors and read the records of the very object the flow
  // uses.
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  UpdaterEnv env;
  // Refers to the value inside env's optional, so a change here is what the flow sees. `env` has
  // to be declared before it, and env.config must not be reset while this reference is in use.
  UpdaterConfig& config = env.config.emplace();
  UpdateTasks tasks;  // last: its flows are joined before what they use goes
};

// Ready is sent once the download is complete and verified, before the attempt is recorded and the
// image installed. A failure in either of those steps therefore shows as Ready followed by Error.
const std::vector<std::string> kInstalled = {"Checking", "Available", "Downloading", "Ready"};
const std::vector<std::string> kNoUpdate = {"Checking", "NoUpdate"};
const std::vector<std::string> kDownloadFailed = {"Checking", "Available", "Downloading", "Error"};
const std::vector<std::string> kReadyThenError = {"Checking", "Available", "Downloading", "Ready", "Error"};

// One row of the outcome table: what to change before the flow runs, and what must be seen
// afterwards. An empty log_line leaves the log unchecked, except in rows without events, where it
// means that nothing at all is logged.
struct Outcome {
  std::string name;
  // Runs after "0.1.0" has been recorded as the last attempt, so a row may replace that record.
  std::function<void(UpdaterFlow&)> setup;
  std::vector<std::string> events;
  std::string error;                 // empty: the flow answers false; else the error's beginning
  std::optional<std::string> guard;  // the recorded attempt afterwards ("0.1.0" before)
  bool installed;
  std::string log_line;  // "{base}" stands for the server's origin
};

// Lets googletest print a failing case by its name; without it the parameter would be shown as raw
// bytes.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.name;
}

// The guard column follows one pattern. An answer with nothing new clears the recorded attempt,
// and a failed check or download leaves it alone. An installation sets it to the offered version,
// and a failed one clears it again. The loop guard itself keeps it, so the same version is refused
// at the next check too.
const Outcome kOutcomes[] = {
    {"FlagGivenLast",
     [](UpdaterFlow& t) { t.env.args->push_back("--rnoidu-klnkpt"); },
     {},
     "",
     "0.1.0",
     false,
     "INFO [dhv_patcher_app_lib::updater] Skipping update check (--rnoidu-klnkpt flag)"},
    {"NotAnAppImage",
     [](UpdaterFlow&) { unsetenv("APPIMAGE"); },
     {},
     "",
     "0.1.0",
     false,
     "INFO [dhv_patcher_app_lib::updater] Skipping update check: not running from an AppImage"},
    // Inherited from another AppImage program (a terminal, say): that program is never replaced.
    {"AppImageOfAnotherProgram",
     [](UpdaterFlow&) { setenv("APPDIR", "/tmp/.mount_SomeTool", 1); },
     {},
     "",
     "0.1.0",
     false,
     "INFO [dhv_patcher_app_lib::updater] Skipping update check: APPIMAGE names "
     "\"/opt/dhv/Duskhollow.AppImage\", but this launcher does not run from that image"},
    {"CannotInstallDownloadsNothing",
     [](UpdaterFlow& t) { t.offer("0.28.0"), t.installer->can_install_error = "Read-only file system"; },
     {"Checking", "Error"},
     "Cannot install update: Read-only file system",
     "0.1.0",
     false,
     "ERROR [dhv_patcher_app_lib::updater] Cannot install update: Read-only file system"},
    {"EmptyAppImageStillChecks", [](UpdaterFlow&) { setenv("APPIMAGE", "", 1); }, kNoUpdate, "", std::nullopt,
     false, "INFO [dhv_patcher_app_lib::updater] No update available"},
    // Said once by the start-up task (below); a check of the interface skips it without a word.
    {"NoPublicKey", [](UpdaterFlow& t) { t.config.pubkey.clear(); }, {}, "", "0.1.0", false, ""},
    {"InvalidPublicKey",
     [](UpdaterFlow& t) { t.config.pubkey = "not a key"; },
     {"Checking"},
     "invalid update public key",
     "0.1.0",
     false,
     ""},
    {"CheckFailed", [](UpdaterFlow& t) { t.server.answer_check(500); }, kNoUpdate, "", "0.1.0", false,
     "WARN [dhv_patcher_app_lib::updater] Update check failed (continuing normally): update endpoint "
     "{base}/api/launcher/update?target=linux-x86_64&current_version=0.27.3 answered HTTP 500"},
    {"EndpointUnreachable", [](UpdaterFlow& t) { t.config.endpoints = {"http://127.0.0.1:1/update"}; },
     kNoUpdate, "", "0.1.0", false, ""},
    {"NothingOffered", [](UpdaterFlow&) {}, kNoUpdate, "", std::nullopt, false,
     "INFO [dhv_patcher_app_lib::updater] No update available"},
    {"RunningVersionOffered", [](UpdaterFlow& t) { t.offer("0.27.3"); }, kNoUpdate, "", std::nullopt, false,
     ""},
    {"LoopGuard", [](UpdaterFlow& t) { t.offer("0.28.0"), t.set_attempt("0.28.0"); }, kNoUpdate, "", "0.28.0",
     false,
     "WARN [dhv_patcher_app_lib::updater] Skipping update to 0.28.0: it was already installed and this build "
     "still reports 0.27.3"},
    {"BadSignature", [](UpdaterFlow& t) { t.server.offer("0.28.0", t.key.sign("other bytes")); },
     kDownloadFailed, "Failed to download update: update signature rejected: signature verification failed",
     "0.1.0", false, ""},
    {"SignedByAnotherKey",
     [](UpdaterFlow& t) {
       // The other key signs the right bytes, so the payload matches its signature and just the
       // key id tells that it is not the configured key.
       t.server.offer("0.28.0", MinisignKey(t.tmp.path(), "other").sign(t.server.payload));
     },
     kDownloadFailed, "Failed to download update: update signature rejected: signature key id ", "0.1.0",
     false, ""},
    {"TamperedTrustedComment",
     [](UpdaterFlow& t) {
       // The signature over the payload stays valid. Both texts are 14 characters long, so the
       // format is intact and just the second signature, which covers the trusted comment, no
       // longer fits.
       auto sig = t.key.sign(t.server.payload, false, "version 0.28.0");
       sig.replace(sig.find("version 0.28.0"), 14, "version 9.99.9");
       t.server.offer("0.28.0", sig);
     },
     kDownloadFailed, "Failed to download update: update signature rejected: trusted comment signature",
     "0.1.0", false, ""},
    // An error page is never reported as download progress.
    {"DownloadNotFound",
     [](UpdaterFlow& t) { t.offer("0.28.0"), t.server.answer_download(404); },
     {"Checking", "Available", "Error"},
     "Failed to download update: update download from ",
     "0.1.0",
     false,
     "ERROR [dhv_patcher_app_lib::updater] Failed to download update: update download from {base}/download "
     "answered HTTP 404"},
    {"DownloadServerError",
     [](UpdaterFlow& t) { t.offer("0.28.0"), t.server.answer_download(500); },
     {"Checking", "Available", "Error"},
     "Failed to download update: update download from ",
     "0.1.0",
     false,
     "ERROR [dhv_patcher_app_lib::updater] Failed to download update: update download from {base}/download "
     "answered HTTP 500"},
    {"PlainHttpDownloadRefused",
     [](UpdaterFlow& t) {
       // The signature fits the payload, so the address alone makes this fail, before any
       // Downloading event.
       t.server.offer("0.28.0", t.key.sign(t.server.payload), "http://updates.example/Duskhollow.AppImage");
     },
     {"Checking", "Available", "Error"},
     "Failed to download update: error sending request for url",
     "0.1.0",
     false,
     ""},
    {"AttemptNotRecorded",
     [](UpdaterFlow& t) { t.offer("0.28.0"), t.env.install_dir = t.tmp.path() / "gone"; }, kReadyThenError,
     "Failed to record update attempt: ", "0.1.0", false, ""},
    {"InstallationFailed",
     [](UpdaterFlow& t) { t.offer("0.28.0"), t.installer->install_error = "disk full"; }, kReadyThenError,
     "Failed to install update: disk full", std::nullopt, false,
     "ERROR [dhv_patcher_app_lib::updater] Failed to install update: disk full"},
    {"Installed", [](UpdaterFlow& t) { t.offer("0.28.0"); }, kInstalled, "", "0.28.0", true,
     "INFO [dhv_patcher_app_lib::updater] Update installed, restarting..."},
    {"LegacySignatureInstalled", [](UpdaterFlow& t) { t.offer("0.28.0", true); }, kInstalled, "", "0.28.0",
     true, "INFO [dhv_patcher_app_lib::updater] Download complete"},
    {"OlderVersionInstalled", [](UpdaterFlow& t) { t.offer("0.26.9"); }, kInstalled, "", "0.26.9", true,
     "INFO [dhv_patcher_app_lib::updater] Server selected launcher 0.26.9 (running 0.27.3)"},
    {"BuildMetadataDiffers", [](UpdaterFlow& t) { t.offer("0.27.3+hotfix"); }, kInstalled, "",
     "0.27.3+hotfix", true, ""},
};

// The fixture's members are public because the setup functions in the table are plain lambdas that
// reach into it.
class UpdaterOutcome : public UpdaterFlow, public ::testing::WithParamInterface<Outcome> {};

TEST_P(UpdaterOutcome, SendsItsEventsAndKeepsTheLoopGuard) {
  const Outcome& c = GetParam();
  // Recorded before the setup runs, so that "0.1.0" afterwards means untouched and an empty record
  // means cleared. The LoopGuard row overwrites it with 0.28.0.
  set_attempt("0.1.0");
  c.setup(*this);

  auto r = check_and_apply_update(app, tasks.flow_lock(), env);
  if (c.error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error();
    // False even after an installation, because the recorded restart returns here.
    EXPECT_FALSE(r.value());
  } else {
    ASSERT_FALSE(r.ok());
    // Compares just the beginning, since some messages go on with a key id, an address or a system
    // error that the table does not fix.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    // An invalid public key fails after Checking without an Error event, so the message is
    // compared only where one was sent. A row with an error must list at least one event, as
    // back() on an empty vector is undefined.
    if (c.events.back() == "Error") {
      EXPECT_EQ(app.events_named(kUpdateStateEvent).back().payload["message"], r.error());
    }
  }
  EXPECT_EQ(statuses(), c.events);
  // Reads the fixture's own install_dir. In AttemptNotRecorded the flow was pointed at another
  // directory, so the old "0.1.0" is still found here.
  EXPECT_EQ(attempt(), c.guard);
  ASSERT_EQ(installer->installed.size(), c.installed ? 1u : 0u);
  if (c.installed) {
    EXPECT_EQ(installer->installed[0], server.payload);
    EXPECT_EQ(installer->restarts, std::vector<std::vector<std::string>>{*env.args});
  } else {
    EXPECT_TRUE(installer->restarts.empty());
  }
  if (!c.log_line.empty()) {
    std::string line = c.log_line;
    // The server's address is known only at run time. Just the first "{base}" in a line is
    // replaced.
    if (auto at = line.find("{base}"); at != std::string::npos) line.replace(at, 6, server.base());
    EXPECT_TRUE(logs->has(line)) << line << "\nin:\n" << fmt::format("{}", fmt::join(logs->lines(), "\n"));
  }
  // A skipped check must be quiet: one line saying why, or none, and nothing besides.
  if (c.events.empty()) {
    EXPECT_EQ(logs->lines().size(), c.log_line.empty() ? 0u : 1u);
  }
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Outcomes, UpdaterOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto& outcome) { return outcome.param.name; });

TEST_F(UpdaterFlow, ReportsEveryPieceWithOrWithoutContentLengthAndSendsItsHeaders) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "no Content-Length" : "Content-Length");
    // Both rounds share one fixture. Without clearing the attempt, the second would meet the loop
    // guard, as the first has just recorded 0.28.0.
    app.clear();
    installer->installed.clear();
    clear_install_attempt(install_dir);
    server.send_without_length(chunked);
    offer("0.28.0");
    std::vector<std::uint64_t> pieces;
    // Wraps the real fetcher to note the size of each body piece as it arrives. A fetch without a
    // body callback is passed on as it is, since giving it one that calls an empty function would
    // throw.
    env.fetch = [&](const UpdateFetch& f) {
      UpdateFetch seen = f;
      if (f.on_body)
        seen.on_body = [&](std::string_view piece) {
          // Notes the size first, then passes the piece on and returns the flow's own answer to
          // the fetcher.
          return pieces.push_back(piece.size()), f.on_body(piece);
        };
      return default_update_fetcher()(seen);
    };
    ASSERT_TRUE(check_and_apply_update(app, tasks.flow_lock(), env).ok());
    ASSERT_EQ(installer->installed.size(), 1u);

    auto progress = progress_events();
    // One event for each piece, none merged or left out.
    ASSERT_EQ(progress.size(), pieces.size());
    std::uint64_t sum = 0;
    for (size_t i = 0; i < progress.size(); ++i) {
      // The event carries the running total, not the size of the piece: pieces of 10000 bytes
      // would be reported as 10000, 20000, 30000 and 40000.
      sum += pieces[i];
      EXPECT_EQ(progress[i]["downloaded"], sum);
      // Without a Content-Length the size is unknown and is sent as null; with one it is 40000 in
      // each event.
      EXPECT_EQ(progress[i]["total"], chunked ? OJson(nullptr) : OJson(server.payload.size()));
      // The interface gets the keys in a fixed order, which the ordered JSON type keeps.
      EXPECT_EQ(progress[i].begin().key(), "downloaded");
    }
    EXPECT_EQ(sum, server.payload.size());
  }
  // Taken after both rounds, so these are the requests of the second one.
  const auto check = server.last(FeedServer::kCheck), download = server.last(FeedServer::kDownload);
  EXPECT_EQ(check.query, "target=linux-x86_64&current_version=0.27.3");
  EXPECT_EQ(check.header("User-Agent"), "dhv-updater/0.27.3");
  EXPECT_EQ(download.header("User-Agent"), "dhv-updater/0.27.3");
  EXPECT_EQ(download.header("Accept"), "application/octet-stream");
}

TEST_F(UpdaterFlow, TwoFlowsAtOnceInstallOnlyOnce) {
  offer("0.28.0");
  // Its own app, so that the events of the two flows can be told apart.
  FakeApp second;
  // Both flows take the same flow_lock(). The second goes on only after the first has recorded
  // 0.28.0 and so has nothing left to install.
  std::thread other([&] { EXPECT_TRUE(check_and_apply_update(second, tasks.flow_lock(), env).ok()); });
  EXPECT_TRUE(check_and_apply_update(app, tasks.flow_lock(), env).ok());
  other.join();
  EXPECT_EQ(installer->installed.size(), 1u);
  // The installer sleeps for 20 ms inside its count, so two flows installing at once would very
  // likely push this to 2.
  EXPECT_EQ(installer->max_active.load(), 1);
  // Whichever ran second met the loop guard.
  auto last_status = [](FakeApp& a) { return a.events_named(kUpdateStateEvent).back().payload["status"]; };
  // Compared as a set because either thread may win. The winner ends with Ready, as its recorded
  // restart returns, and the other with NoUpdate.
  EXPECT_EQ((std::set<std::string>{last_status(app), last_status(second)}),
            (std::set<std::string>{"Ready", "NoUpdate"}));
}

TEST_F(UpdaterFlow, CheckForUpdatesSkipsWhileTheGameRunsOrPatches) {
  struct Case {
    std::string name;
    bool game_running;
    std::optional<core::GameState> stored;
    std::string skip_line;  // empty: the check starts
  } cases[] = {
      {"game running", true, std::nullopt, "Skipping update check - game is currently running"},
      {"patching", false, core::patching_cancelling(), "Skipping update check - game patching in progress"},
      {"patching scan", false, core::patching_scan(core::scan::PlanningWork{}),
       "Skipping update check - game patching in progress"},
      {"nothing stored", false, std::nullopt, ""},
      {"ready", false, core::state::Ready{"1.0"}, ""},
      {"error", false, core::state::Error{"boom", true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing_only::reset_game_state();
    // Setting the state goes through an app of its own, so whatever it sends does not mix with the
    // events checked below.
    FakeApp state_app;
    if (c.stored) core::GameStateManager(state_app).set_state(*c.stored);
    app.clear();
    auto before = logs->lines().size();
    std::vector<std::function<void()>> spawned;
    // Tasks are collected, not run. This shows that check_for_updates returns before any work is
    // done, and lets the test run the check itself, on its own thread.
    CheckForUpdatesEnv cenv{[&] { return c.game_running; },
                            [&](std::function<void()> t) { spawned.push_back(std::move(t)); }, env};
    check_for_updates(app, tasks, cenv);
    if (!c.skip_line.empty()) {
      EXPECT_TRUE(spawned.empty());
      auto lines = logs->lines();
      // Exactly one new line, the reason for the skip.
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), "INFO [dhv_patcher_app_lib] " + c.skip_line);
      continue;
    }
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_TRUE(app.events().empty());  // answered before the check did anything
    // Also ends the check, which the next case needs: while one is pending, `tasks` would not
    // start another.
    spawned[0]();
    EXPECT_EQ(statuses(), kNoUpdate);
  }
}

TEST_F(UpdaterFlow, BackgroundTasksLogTheirErrors) {
  config.pubkey = "not a key";
  // Builds the updater from the same bad key to get the expected reason, so the test does not
  // depend on its wording.
  const std::string reason = format_error_chain(Updater::build(config).error());
  // With no spawn function given, the check runs in the background under `tasks`.
  check_for_updates(app, tasks, {[] { return false; }, {}, env});
  start_startup_update_task(app, tasks, env);
  // Both tasks must have ended before the log is read.
  tasks.join();
  EXPECT_TRUE(logs->has("ERROR [dhv_patcher_app_lib] Update check failed: " + reason));
  EXPECT_TRUE(logs->has("ERROR [dhv_patcher_app_lib] Startup update check failed: " + reason));
}

TEST_F(UpdaterFlow, WithoutAPublicKeyTheStartupTaskSaysSelfUpdateIsOffAndNothingChecks) {
  // An update is on offer, so a check that did run would leave events and requests behind.
  offer("0.28.0");
  config.pubkey.clear();
  start_startup_update_task(app, tasks, env);
  // Repeated to show that the checks of the interface add no line to the one warning from the
  // start-up task.
  for (int i = 0; i < 3; ++i) check_for_updates(app, tasks, {[] { return false; }, {}, env});
  tasks.join();
  EXPECT_EQ(logs->lines(),
            std::vector<std::string>{
                "WARN [dhv_patcher_app_lib::updater] Self-update is off: this build has no update public key "
                "configured"});
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(server.http.request_count(FeedServer::kCheck), 0u);  // the endpoint was never asked
  EXPECT_TRUE(installer->installed.empty());
}

// Both calls fall back to the app data directory, which is unset here. Reading treats that as no
// attempt, but writing must fail loudly: the flow does not install an update whose attempt it
// could not record, or a restart could loop.
TEST(UpdaterLoopGuard, WithoutAnInstallDirectoryReadsNothingAndRefusesToRecord) {
  core::testing_only::reset_app_data_dir();
  EXPECT_EQ(last_install_attempt(), std::nullopt);
  auto r = write_install_attempt("0.28.0");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "APP_DATA_DIR not initialized");
}

TEST(UpdateState, JsonForms) {
  namespace us = update_state;
  // Whole texts are compared, so the order of the keys counts. An unknown total is written as
  // null, not left out.
  struct Case {
    UpdateState state;
    const char* json;
  } cases[] = {
      {us::Checking{}, R"({"status":"Checking"})"},
      {us::Available{"0.28.0"}, R"({"status":"Available","version":"0.28.0"})"},
      {us::Downloading{{5, 10}}, R"({"status":"Downloading","progress":{"downloaded":5,"total":10}})"},
      {us::Downloading{{5, std::nullopt}},
       R"({"status":"Downloading","progress":{"downloaded":5,"total":null}})"},
      {us::Ready{}, R"({"status":"Ready"})"},
      {us::Error{"Failed"}, R"({"status":"Error","message":"Failed"})"},
      {us::NoUpdate{}, R"({"status":"NoUpdate"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.state).dump(), c.json);
}

TEST(UpdaterEndpoint, FillsPlainAndEncodedPlaceholders) {
  EXPECT_EQ(fill_endpoint(
                "https://a.example/api/launcher/update?target={{target}}&current_version={{current_version}}",
                "linux-x86_64", "0.27.3"),
            "https://a.example/api/launcher/update?target=linux-x86_64&current_version=0.27.3");
  // Braces may come percent-encoded, in capitals or small letters. The value itself is encoded
  // when filled in: "+" becomes %2B, as a plain one may be read as a space in a query, and the
  // space becomes %20.
  EXPECT_EQ(
      fill_endpoint("https://a/u/%7B%7Btarget%7D%7D/%7b%7bcurrent_version%7d%7d", "linux", "1.0.0-rc.1+b 2"),
      "https://a/u/linux/1.0.0-rc.1%2Bb%202");
  auto c = default_updater_config();
  ASSERT_EQ(c.endpoints.size(), 1u);
  EXPECT_EQ(c.current_version, "0.27.3");
  // The default configuration keeps its placeholders; they are filled in later, for each check.
  EXPECT_NE(c.endpoints[0].find("/api/launcher/update?target={{target}}&current_version={{current_version}}"),
            std::string::npos);
}

TEST(AppImageInstaller, ReplacesTheFileKeepingItsModeAndRestartsWithTheArguments) {
  TempDir dir;
  auto image = dir / "Duskhollow.AppImage";
  std::ofstream(image) << "old";
  ::chmod(image.c_str(), 0751);
  // Installing through the link must replace the file it points to. Replacing the link itself
  // would leave the real image old.
  auto link = dir / "current.AppImage";
  std::filesystem::create_symlink(image, link);

  // A real program, because the installer takes nothing without an ELF header.
  const std::string fresh = read_file("/bin/true");
  AppImageInstaller installer(link);
  ASSERT_TRUE(installer.install({reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()}).ok());
  EXPECT_EQ(read_file(image), fresh);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // 0751 is an unlikely default, so finding it means that the mode was carried over. The mask
  // removes the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The image and the link.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // no temporary left

  // A missing AppImage: nothing is created.
  EXPECT_FALSE(AppImageInstaller(dir / "missing").install({}).ok());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // Truncating keeps the mode, so the script is executable. It writes its own path and each
  // argument followed by "|", which shows where one argument ends and the next begins.
  std::ofstream(image, std::ios::trunc)
      << "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"" + (dir / "args").string() + "\"\n";
  // A successful restart replaces the calling process, so it has to happen in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)AppImageInstaller(image).restart({"/tmp/.mount/AppRun", "--patch-workers", "3", "two words"});
    // _exit rather than exit, so that the child does not run the test program's own clean-up.
    _exit(99);  // only reached when exec failed
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The old program name, /tmp/.mount/AppRun, is gone: the new process runs under the image's
  // path, not the mount of the old one. "two words" is still a single argument.
  EXPECT_EQ(read_file(dir / "args"), image.string() + "|--patch-workers|3|two words|");
  // When the program cannot be started, restart returns an error and the running launcher lives
  // on.
  EXPECT_FALSE(AppImageInstaller(dir / "missing").restart({"x"}).ok());
}

TEST(AppImageInstaller, TheRestartedLauncherInheritsNoDescriptorsBeyondTheStandardThree) {
  TempDir dir;
  auto image = dir / "Duskhollow.AppImage";
  auto report = dir / "open-descriptors";
  // Lists which of the planted descriptor numbers are still open in the new program.
  std::ofstream(image)
      << "#!/bin/sh\nexec >\"$1\"\nfor n in 40 41 42; do [ -e /proc/$$/fd/$n ] && echo $n; done\n"
         "echo done\n";
  ::chmod(image.c_str(), 0755);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Descriptors opened without close-on-exec, as libcurl's sockets and a plain pipe are.
    int pipe_fds[2];
    // dup2 leaves close-on-exec off on the new number. 40 to 42 are well above the standard three
    // and known to the script. Status 98 means that this preparation failed, 99 that the exec did.
    if (::pipe(pipe_fds) != 0 || ::dup2(pipe_fds[0], 40) < 0 || ::dup2(pipe_fds[1], 41) < 0) _exit(98);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0 || ::dup2(sock, 42) < 0) _exit(98);
    (void)AppImageInstaller(image).restart({"dhv_launcher", report.string()});
    _exit(99);  // only reached when exec failed
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // "done" shows that the script ran to its end. A descriptor that slipped through would stand
  // before it, as in "41\ndone\n".
  EXPECT_EQ(read_file(report), "done\n");
}

// An update that could not be downloaded or installed is not fetched again at the next check, nor after a
// restart; once the endpoint offers nothing, it is forgotten.
TEST_F(UpdaterFlow, AFailedUpdateIsNotDownloadedAgain) {
  offer("0.28.0");
  installer->install_error = "Read-only file system (os error 30)";
  ASSERT_FALSE(check_and_apply_update(app, tasks.flow_lock(), env).ok());
  // Kept in the install directory too, which is what the restarted round below relies on.
  EXPECT_EQ(last_failed_update(install_dir), "0.28.0");
  // The installer would accept the update now, so just the remembered failure can hold it back.
  installer->install_error.clear();
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted);
    // The first round can use the memory of this process. Forgetting it, as a restart does, leaves
    // the record in the install directory as the one source.
    if (restarted) testing_only::forget_failed_updates();
    app.clear();
    // The offer still carries the signature of the old bytes, so a download would end in Error,
    // not NoUpdate.
    server.set_payload(server.payload + "x");  // a download would be noticed
    ASSERT_TRUE(check_and_apply_update(app, tasks.flow_lock(), env).ok());
    EXPECT_EQ(statuses(), kNoUpdate);
    EXPECT_TRUE(
        logs->has("WARN [dhv_patcher_app_lib::updater] Skipping update to 0.28.0: it could not be "
                  "installed before"));
  }
  EXPECT_TRUE(installer->installed.empty());
  // Once for the failed run and once for each skipped one: leftovers are swept even when nothing
  // is downloaded.
  EXPECT_EQ(installer->leftover_sweeps, 3);

  server.answer_check(204);
  ASSERT_TRUE(check_and_apply_update(app, tasks.flow_lock(), env).ok());
  EXPECT_EQ(last_failed_update(install_dir), std::nullopt);
  // Clears the process memory as well, so the installation below shows that nothing was left in
  // the install directory either.
  testing_only::forget_failed_updates();
  // Signs again, as the payload has grown by two bytes since the first offer.
  offer("0.28.0");
  ASSERT_TRUE(check_and_apply_update(app, tasks.flow_lock(), env).ok());
  EXPECT_EQ(installer->installed.size(), 1u);
}

// The interface asks every 300 s; while one check still waits on a slow server, no second one is started.
TEST_F(UpdaterFlow, OneCheckAtATime) {
  std::vector<std::function<void()>> spawned;
  CheckForUpdatesEnv cenv{[] { return false; },
                          [&](std::function<void()> t) { spawned.push_back(std::move(t)); }, env};
  // The first call leaves its task pending in `spawned`, so the other two start nothing.
  for (int i = 0; i < 3; ++i) check_for_updates(app, tasks, cenv);
  ASSERT_EQ(spawned.size(), 1u);
  // Running the task to its end makes room for the next check.
  spawned[0]();
  check_for_updates(app, tasks, cenv);
  EXPECT_EQ(spawned.size(), 2u);
  // Run as well, so that no check is left pending when the fixture goes.
  spawned[1]();
}

// Signed bytes that are no program must not replace the launcher: it could never start again.
TEST(AppImageInstaller, RefusesAnythingButAnElfExecutable) {
  TempDir dir;
  auto image = dir / "Duskhollow.AppImage";
  std::ofstream(image) << "old";
  // Compressed data, a script, nothing at all, and the ELF mark without its last letter, which a
  // check must not read past. That literal is split because E is a hex digit and would otherwise
  // join the \x7f escape.
  for (const std::string& bytes :
       {std::string("\x1f\x8b\x08\x00gzip"), std::string("#!/bin/sh\n"), std::string(),
        std::string("\x7f"
                    "EL")}) {
    auto r =
        AppImageInstaller(image).install({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "the update is not an executable program (no ELF header); the current launcher is kept");
    EXPECT_EQ(read_file(image), "old");
    // Just the image is there, so a refused update leaves no temporary file either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// What a killed installation left beside the image goes at the next check; a temporary file that another
// launcher's installation still writes, other names and links stay.
TEST(AppImageInstaller, RemovesLeftoversOfKilledInstallations) {
  TempDir dir, elsewhere;
  auto image = dir / "Duskhollow.AppImage";
  std::ofstream(image) << "old";
  std::ofstream(elsewhere / "theirs") << "theirs";
  // The installer's temporary names end in six characters after ".dhv_tmp.". "toolong1" has eight,
  // and "link00" fits the form but is a link, so neither may be removed.
  const std::string stale = image.string() + ".dhv_tmp.a1B2c3";
  const std::string busy = image.string() + ".dhv_tmp.zzzzzz";
  std::ofstream(stale) << std::string(1000, 's');
  std::ofstream(busy) << "being written";
  std::ofstream(dir / "Other.AppImage.dhv_tmp.a1B2c3") << "not ours";
  std::ofstream(image.string() + ".dhv_tmp.toolong1") << "not of that form";
  std::filesystem::create_symlink(elsewhere / "theirs", image.string() + ".dhv_tmp.link00");
  // A lock marks a file that is still being written. flock belongs to the open file, not the
  // process, so the sweep, which opens the file anew, is kept out even though both run in this
  // process.
  const int holder = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  AppImageInstaller(image).remove_leftovers();
  ::close(holder);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(busy));
  EXPECT_TRUE(std::filesystem::exists(dir / "Other.AppImage.dhv_tmp.a1B2c3"));
  EXPECT_TRUE(std::filesystem::exists(image.string() + ".dhv_tmp.toolong1"));
  EXPECT_TRUE(std::filesystem::is_symlink(image.string() + ".dhv_tmp.link00"));
  // Neither the link nor the file behind it was touched.
  EXPECT_EQ(read_file(elsewhere / "theirs"), "theirs");
  EXPECT_EQ(read_file(image), "old");
}

// Before anything is downloaded: the image's folder must take the new image and its temporary copy. Checked
// on a small private tmpfs, full and then read-only, in a mount namespace of a child process.
TEST(AppImageInstaller, CanInstallOnlyWhereTheImageCanBeReplaced) {
  TempDir dir;
  const auto mnt = dir / "apps";
  std::filesystem::create_directories(mnt);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Leaving the mount namespace affects the whole process, so a child does it, and its tmpfs
  // vanishes when it exits.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Sends the text and ends the child at once, so the code after a say("skip") does not run.
    auto say = [&](const std::string& text) {
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    };
    // The mounts are made private first; otherwise the tmpfs could also appear in the parent's
    // namespace. Without the rights for any of the three steps the test is skipped.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
      say("skip");
    const auto image = mnt / "Duskhollow.AppImage";
    // 600 of 1024 KiB are taken, so at most 424 are left, too few for a second copy of that size.
    // The temporary stream closes the file here, which the later read-only remount needs.
    std::ofstream(image) << std::string(600 * 1024, 'x');
    std::string report;
    auto r = AppImageInstaller(image).can_install();
    report += (r ? std::string("ok") : r.error()) + "\n";
    // With the image at 100 KiB, about 900 are free and a copy fits.
    std::filesystem::resize_file(image, 100 * 1024);
    r = AppImageInstaller(image).can_install();
    report += (r ? std::string("ok") : r.error()) + "\n";
    if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) say("skip");
    r = AppImageInstaller(image).can_install();
    report += (r ? std::string("ok") : r.error()) + "\n";
    say(report);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[4096];
  // read returns 0 once no writer is left, which is why the parent closes its own write end first.
  // Waiting before reading could hang if the child filled the pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (report == "skip") GTEST_SKIP() << "no private mount namespace here (needs root or user namespaces)";
  std::vector<std::string> lines;
  // Each line ends with a newline, so three answers give exactly three entries and no empty one at
  // the end.
  for (std::size_t at = 0, nl; (nl = report.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(report.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << report;
  // Just the beginning is fixed, as the text that follows is not part of what is tested.
  EXPECT_TRUE(lines[0].starts_with("not enough free space in " + mnt.string())) << lines[0];
  EXPECT_EQ(lines[1], "ok");
  EXPECT_EQ(lines[2], "cannot write to " + mnt.string() + ": Read-only file system (os error 30)");
}

}  // namespace
}  // namespace dhv::launch
