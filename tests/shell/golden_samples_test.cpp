// The wire contract with the interface, pinned: one JSON sample of every record the back end sends (each game
// state and nested phase, each update state) and of every command's answer, written by the real code and kept
// in tests/golden/. The interface's tests read the same files through its own readers, so a wire change on
// either side alone fails a test. Regenerate after an intended change:
//   DHV_UPDATE_GOLDEN=1 build/tests/dhv_tests_shell --gtest_filter='GoldenSamples.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "accounts/account_request.hpp"
#include "accounts/account_store.hpp"
#include "core/database.hpp"
#include "core/game_state.hpp"
#include "core/log_dir_in_use.hpp"
#include "core/paths.hpp"
#include "launch/game_launch.hpp"
#include "launch/updater.hpp"
#include "patch/cancel_flag.hpp"
#include "shell/background_work.hpp"
#include "shell/command_table.hpp"
#include "shell/plugins.hpp"
#include "support/fake_app.hpp"
#include "test_responder.hpp"

namespace fs = std::filesystem;

namespace dhv::shell {
namespace {

const fs::path kGoldenDir = fs::path(DHV_SOURCE_DIR) / "tests" / "golden";
// Stands in for the temporary install directory in path answers, so the samples do not depend on the machine.
constexpr const char* kInstallDirSample = "/home/player/Duskhollow";
constexpr const char* kMachineIdSample = "3f1c9a0e5b7d4e21a8c6f0b2d4e6a8c0";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The host side of the shell's own operations: every call succeeds and does nothing.
class QuietHost : public PluginHost {
 public:
  void emit(std::string_view, const OJson&) override {}
  Result<void, std::string> open_url(const std::string&) override { return {}; }
  Result<void, std::string> open_folder(const std::string&) override { return {}; }
  void exit_process(int) override {}
  void restart_process() override {}
  const AppConfig& app_config() const override { return config_; }
  std::pair<int, int> window_inner_size() override { return {970, 700}; }
  std::string window_title() override { return "Duskhollow"; }

 private:
  AppConfig config_;
};

class GoldenSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    core::testing_only::reset_app_data_dir();
    core::testing_only::reset_game_state();
    core::testing_only::reset_log_dir();
    app.exe = tmp / "dhv_launcher";
    ASSERT_EQ(core::get_install_dir(app).value(), tmp.path());
    auto db = core::open_launcher_db();
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(core::create_launcher_tables(*db).ok());
    ASSERT_TRUE(accounts::ensure_accounts_table(*db).ok());
  }
  void TearDown() override {
    core::testing_only::reset_app_data_dir();
    core::testing_only::reset_game_state();
    core::testing_only::reset_log_dir();
    patch::CANCEL_FLAG.store(false);
  }

  // Runs one command through the real dispatcher and returns its answer.
  Answer run(const std::string& name, Json args = Json::object()) {
    auto reply = std::make_shared<test::RecordingResponder>();
    EXPECT_TRUE(run_command(name, std::move(args), app, work, reply)) << name;
    auto answer = reply->wait();
    EXPECT_TRUE(answer.has_value()) << name << " did not answer";
    return answer.value_or(Answer(err(OJson("no answer"))));
  }
  OJson value_of(const std::string& name, Json args = Json::object()) {
    auto a = run(name, std::move(args));
    EXPECT_TRUE(a.ok()) << name << " failed: " << (a.ok() ? "" : a.error().dump());
    return a.ok() ? a.value() : OJson();
  }
  OJson error_of(const std::string& name, Json args = Json::object()) {
    auto a = run(name, std::move(args));
    EXPECT_FALSE(a.ok()) << name << " answered " << (a.ok() ? a.value().dump() : "");
    return a.ok() ? OJson() : a.error();
  }
  OJson plugin_answer(std::string_view operation, const Json& args) {
    QuietHost host;
    test::RecordingResponder reply;
    EXPECT_TRUE(handle_plugin_call(operation, args, host, reply)) << operation;
    auto a = reply.wait();
    EXPECT_TRUE(a && a->ok()) << operation;
    return a && a->ok() ? a->value() : OJson();
  }

  // The payload of game_state_changed after GameStateManager wrote `s`.
  OJson emitted_state(core::GameState s) {
    app.clear();
    core::GameStateManager(app).set_state(std::move(s));
    auto events = app.events_named(core::kGameStateChanged);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? OJson() : events.back().payload;
  }

  OJson game_states();
  OJson update_states();
  OJson command_answers();
  OJson errors();

  test::TempDir tmp;
  test::FakeApp app;
  BackgroundWork work;  // last: its tasks end before the app they answer through
};

OJson GoldenSamples::game_states() {
  using namespace core;
  DownloadProgress download{5 * 1048576ull, 20 * 1048576ull, 2 * 1048576ull, 1572864.0};
  AssemblyProgress assembly{3, 12, 4 * 1048576ull, 16 * 1048576ull};
  DownloadProgress stalled = download;
  stalled.speed = std::numeric_limits<double>::quiet_NaN();
  OJson s = OJson::object();
  s["NotInstalled"] = emitted_state(state::NotInstalled{});
  s["Ready"] = emitted_state(state::Ready{"1.4.2"});
  s["Ready.Unfinished"] = emitted_state(state::Ready{""});
  s["Patching.Scanning.FetchingManifest"] = emitted_state(patching_scan(scan::FetchingManifest{}));
  s["Patching.Scanning.ValidatingFiles"] = emitted_state(patching_scan(scan::ValidatingFiles{3, 12}));
  s["Patching.Scanning.PlanningWork"] = emitted_state(patching_scan(scan::PlanningWork{}));
  s["Patching.Processing"] = emitted_state(patching_processing(download, assembly));
  s["Patching.Processing.SpeedUnknown"] = emitted_state(patching_processing(stalled, assembly));
  s["Patching.Cancelling"] = emitted_state(patching_cancelling());
  s["PreparingRuntime"] = emitted_state(state::PreparingRuntime{"Downloading umu-run 1.4.4..."});
  s["Error"] = emitted_state(state::Error{"Bundle CRC64 mismatch: the download is corrupt.", true});
  s["Error.NoRetry"] = emitted_state(state::Error{"Another patch run is in progress.", false});
  return s;
}

OJson GoldenSamples::update_states() {
  using namespace launch;
  namespace us = update_state;
  OJson s = OJson::object();
  s["Checking"] = to_json(UpdateState{us::Checking{}});
  s["Available"] = to_json(UpdateState{us::Available{"0.28.0"}});
  s["Downloading"] = to_json(UpdateState{us::Downloading{{1048576, 4194304}}});
  s["Downloading.SizeUnknown"] = to_json(UpdateState{us::Downloading{{1048576, std::nullopt}}});
  s["Ready"] = to_json(UpdateState{us::Ready{}});
  s["Error"] = to_json(UpdateState{us::Error{"The update's signature does not verify."}});
  s["NoUpdate"] = to_json(UpdateState{us::NoUpdate{}});
  return s;
}

// Every command of the table and every shell operation the interface calls: {"answer": ...} for a successful
// call, and {"error": ...} for the account service's transport error and for a command that only fails on
// this platform. Commands that need the network, a game run or a patch server answer with the records their
// adapters resolve.
OJson GoldenSamples::command_answers() {
  core::testing_only::reset_game_state();  // nothing stored: get_game_state reads the channel's files
  OJson c = OJson::object();
  auto answer = [&](const std::string& name, OJson value) { c[name]["answer"] = std::move(value); };

  // Settings, stored accounts and aliases, written first so the readers answer something.
  answer("save_variable", value_of("save_variable", {{"variable", "remember"}, {"value", "true"}}));
  value_of("save_variable", {{"variable", "username"}, {"value", "player@duskhollow.test"}});
  value_of("save_variable", {{"variable", "current_game"}, {"value", "dhv_ptr"}});
  answer("load_database", value_of("load_database"));
  answer("set_streamer_mode", value_of("set_streamer_mode", {{"enabled", true}}));
  answer("get_streamer_mode", value_of("get_streamer_mode"));
  answer("add_account",
         value_of("add_account", {{"username", "player@duskhollow.test"}, {"token", "tok-1"}}));
  value_of("add_account", {{"username", "alt@duskhollow.test"}, {"token", ""}});
  answer("set_active_account", value_of("set_active_account", {{"username", "player@duskhollow.test"}}));
  answer("get_active_account", value_of("get_active_account"));
  answer("rotate_account_token",
         value_of("rotate_account_token",
                  {{"username", "player@duskhollow.test"}, {"previousToken", "tok-1"}, {"token", "tok-2"}}));
  answer("load_accounts", value_of("load_accounts"));
  answer("set_alias", value_of("set_alias", {{"username", "player@duskhollow.test"}, {"alias", "Wayfarer"}}));
  answer("load_aliases", value_of("load_aliases"));
  answer("remove_account", value_of("remove_account", {{"username", "alt@duskhollow.test"}}));

  // An installed game channel and its folders.
  fs::create_directories(tmp / "dhv");
  std::ofstream(tmp / "dhv" / "dhv.exe") << "MZ";
  std::ofstream(tmp / "dhv" / core::kGameDbName) << "";
  EXPECT_TRUE(core::set_version("dhv", "1.4.2").ok());
  answer("get_game_state", value_of("get_game_state", {{"slug", "dhv"}, {"checkVersion", "1.4.2"}}));
  answer("is_game_installed", value_of("is_game_installed", {{"slug", "dhv"}}));
  answer("get_game_folder_path", value_of("get_game_folder_path", {{"slug", "dhv"}}));
  answer("open_client_files_folder", value_of("open_client_files_folder", {{"slug", "dhv"}}));
  core::set_log_dir("/home/player/.local/state/dhv/logs");
  answer("get_log_dir_path", value_of("get_log_dir_path"));
  answer("open_log_dir", value_of("open_log_dir"));
  answer("get_client_settings_path", value_of("get_client_settings_path"));
  answer("is_client_settings_supported", value_of("is_client_settings_supported"));
  c["open_client_settings_folder"]["error"] = error_of("open_client_settings_folder");
  answer("is_game_running", value_of("is_game_running"));
  // Before any launch there is no ended game; the sample is one that failed at once.
  EXPECT_TRUE(value_of("get_game_exit").is_null());
  answer("get_game_exit", launch::to_json(launch::GameExit{"exit status: 4", false, true}));
  answer("cancel_patch", value_of("cancel_patch"));
  OJson machine_id = value_of("get_machine_id");
  EXPECT_TRUE(machine_id.is_string());
  answer("get_machine_id", kMachineIdSample);

  // Commands that reach outside: their adapters resolve null (the outcome travels as states and events), the
  // fetched text, or the account service's reply.
  answer("patch", nullptr);
  answer("start_game", nullptr);
  answer("check_for_updates", nullptr);
  answer("fetch_rss", "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel></channel></rss>");
  accounts::AccountResponse reply{200, Json{{"status", 0}, {"username", "player@duskhollow.test"}}};
  answer("account_http_request", accounts::to_json(reply));
  c["account_http_request"]["error"] = accounts::to_json(accounts::AccountTransportError::unavailable());

  // The shell's own operations that the interface calls.
  for (auto [operation, args] :
       {std::pair<const char*, Json>{"plugin:log|log", {{"level", 3}, {"message", "hi"}}},
        {"plugin:opener|open_url", {{"url", "https://duskhollow.example/"}}},
        {"plugin:process|exit", {{"code", 0}}},
        {"plugin:process|restart", Json::object()}}) {
    answer(operation, plugin_answer(operation, args));
  }

  std::set<std::string> table;
  for (const auto& e : command_table()) table.insert(std::string(e.name));
  for (const auto& name : table) EXPECT_TRUE(c.contains(name)) << "no sample of the answer of " << name;
  // Sorted by name, so a new command lands in one place.
  std::map<std::string, OJson> by_name;
  for (const auto& item : c.items()) {
    EXPECT_TRUE(table.contains(item.key()) || item.key().starts_with("plugin:")) << item.key();
    by_name[item.key()] = item.value();
  }
  OJson sorted = OJson::object();
  for (auto& [name, v] : by_name) sorted[name] = std::move(v);
  return sorted;
}

// The errors a command answers before or instead of running: an argument error and an unknown command.
OJson GoldenSamples::errors() {
  OJson e = OJson::object();
  e["argument"] = error_of("set_streamer_mode", {{"enabled", "yes"}});
  e["missing_argument"] = error_of("get_game_state", {{"slug", "dhv"}});
  e["not_found"] = command_not_found("install_game");
  e["failed_operation"] = error_of("open_client_files_folder", {{"slug", "../outside"}});
  return e;
}

TEST_F(GoldenSamples, MatchTheCommittedFiles) {
  const std::map<std::string, OJson> records = {
      {"game_state.json", game_states()},
      {"update_state.json", update_states()},
      {"commands.json", command_answers()},
      {"errors.json", errors()},
  };
  ASSERT_FALSE(HasFailure());
  std::map<std::string, std::string> samples;
  for (const auto& [file, json] : records) {
    samples[file] = replace_all(json.dump(2) + "\n", tmp.path().native(), kInstallDirSample);
  }

  const char* update = std::getenv("DHV_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    fs::create_directories(kGoldenDir);
    for (const auto& [file, text] : samples) {
      std::ofstream(kGoldenDir / file, std::ios::binary | std::ios::trunc) << text;
    }
  }

  std::vector<std::string> differing;
  for (const auto& [file, text] : samples) {
    if (read_text(kGoldenDir / file) != text) differing.push_back(file);
  }
  std::error_code ec;  // no folder: every file differs
  for (const auto& entry : fs::directory_iterator(kGoldenDir, ec)) {
    auto name = entry.path().filename().string();
    if (entry.path().extension() == ".json" && !samples.contains(name))
      differing.push_back(name + " (stale)");
  }
  std::string list;
  for (const auto& f : differing) list += "\n  tests/golden/" + f;
  EXPECT_TRUE(differing.empty())
      << "The JSON the back end sends differs from the committed samples:" << list
      << "\nIf the change is intended, regenerate them with\n"
         "  DHV_UPDATE_GOLDEN=1 build/tests/dhv_tests_shell --gtest_filter='GoldenSamples.*'\n"
         "then make the interface follow (frontend/src/ipc/wire.ts and its readers; `npm test` in frontend/ "
         "reads every sample) and commit the samples with both changes.";
}

}  // namespace
}  // namespace dhv::shell
