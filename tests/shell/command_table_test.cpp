// The command table and its dispatch: the names, argument errors, answers of the asynchronous commands, and
// outside fetches that never hold up other calls.
#include "shell/command_table.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/log_dir_in_use.hpp"
#include "shell/background_work.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"
#include "test_responder.hpp"

namespace dhv::shell {
namespace {

using test::RecordingResponder;

// What one dispatch gave back. The answer is empty if the name was not handled, and also if no
// reply came before the wait ended, so tests check both fields.
struct Call {
  bool handled;
  std::optional<Answer> answer;
};

// Runs one command through the real dispatcher and waits for its reply, so tests can treat
// commands that run as tasks like the ones that answer directly.
Call call(std::string name, Json args) {
  // Both objects are static and shared by the calls of this test program, so state left in them
  // carries over from one test to the next. Statics are destroyed in reverse order, so the work
  // goes before the app its tasks use.
  static test::FakeApp app;
  static BackgroundWork work;
  // Ownership is shared because a command that runs as a task may still need the responder after
  // run_command has returned.
  auto reply = std::make_shared<RecordingResponder>();
  bool handled = run_command(std::move(name), std::move(args), app, work, reply);
  return {handled, handled ? reply->wait() : std::nullopt};
}

TEST(CommandTable, HoldsTheThirtyNamesOnceWithFiveAsync) {
  std::set<std::string_view> names;
  int async = 0;
  for (const auto& e : command_table()) {
    names.insert(e.name);
    // The comparison adds 1 for an async entry and 0 for any other.
    async += e.runs == Runs::Async;
  }
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(async, 5);
  // Together with the count of five above, finding these five as async means that no other command
  // is. Moving a command to or from a task must change both places.
  for (auto n : {"patch", "start_game", "get_machine_id", "fetch_rss", "account_http_request"}) {
    ASSERT_NE(find_command(n), nullptr) << n;
    EXPECT_EQ(find_command(n)->runs, Runs::Async) << n;
  }
}

// The worker count comes from the arguments and the local server switch from the environment. The
// count is accepted as "--patch-workers 3" or "--patch-workers=3". In the third case a 0 followed
// by a 2 gives 2, --automation has no effect on the result, and "YES" switches the local server
// on. An empty count reads as none, and "no" as off.
TEST(StartInputs, AreReadFromTheArgumentsAndTheEnvironment) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> local_server;
    StartInputs want;
  };
  const Case cases[] = {
      {{"dhv_launcher"}, std::nullopt, {std::nullopt, false}},
      {{"dhv_launcher", "--patch-workers", "3"}, "1", {3, true}},
      {{"dhv_launcher", "--automation", "--patch-workers=0", "--patch-workers=2"}, "YES", {2, true}},
      {{"dhv_launcher", "--patch-workers="}, "no", {std::nullopt, false}},
  };
  for (const auto& c : cases) {
    // The variable is set or unset for one turn of the loop only, so a case does not inherit the
    // value of the one before.
    test::ScopedEnv env("DHV_LOCAL_SERVER", c.local_server);
    EXPECT_EQ(read_start_inputs(c.argv), c.want) << testing::PrintToString(c.argv);
  }
}

// Names are matched exactly: other letter case, a space on either side, a trailing newline or the
// empty name are all unknown. A plugin operation is not in this table either.
TEST(Dispatch, UnknownNamesAreNotHandledAndNotAnswered) {
  for (auto name : {"Patch", "patch ", " patch", "", "PATCH", "plugin:log|log", "load_database\n"}) {
    auto reply = std::make_shared<RecordingResponder>();
    test::FakeApp app;
    BackgroundWork work(1, 1);
    EXPECT_FALSE(run_command(name, Json::object(), app, work, reply)) << name;
    // On an unknown name the dispatcher leaves the responder untouched, so the caller is still
    // free to try elsewhere or to reply with the text of command_not_found. A reply here as well
    // would answer the call twice.
    EXPECT_EQ(reply->answers(), 0) << name;
  }
  EXPECT_EQ(command_not_found("Patch"), "Command Patch not found");
}

// Argument errors name the first failing key and the command, whether the command runs on the main thread or
// as a task, and the operation does not run.
TEST(Dispatch, ArgumentErrorsNameTheFirstFailingKey) {
  struct Case {
    const char* command;
    Json args;
    const char* expected;
  };
  // The keys are the camelCase names the interface sends, such as checkVersion. With an empty
  // object, rotate_account_token lacks several keys and reports only username, the first one. A
  // missing key and a value of the wrong type have different endings after the same opening.
  const Case cases[] = {
      {"set_streamer_mode",
       {{"enabled", "true"}},
       "invalid args `enabled` for command `set_streamer_mode`: invalid type: string \"true\", expected a "
       "boolean"},
      {"get_game_state",
       {{"slug", "dhv"}},
       "invalid args `checkVersion` for command `get_game_state`: command get_game_state missing required "
       "key "
       "checkVersion"},
      {"add_account",
       {{"username", "a@b.c"}},
       "invalid args `token` for command `add_account`: command add_account missing required key token"},
      {"rotate_account_token", Json::object(),
       "invalid args `username` for command `rotate_account_token`: command rotate_account_token missing "
       "required "
       "key username"},
      {"save_variable",
       {{"variable", 5}, {"value", "x"}},
       "invalid args `variable` for command `save_variable`: invalid type: integer `5`, expected a string"},
      {"is_game_installed",
       {{"slug", nullptr}},
       "invalid args `slug` for command `is_game_installed`: invalid type: null, expected a string"},
      {"fetch_rss",
       {{"url", Json::array()}},
       "invalid args `url` for command `fetch_rss`: invalid type: sequence, expected a string"},
      {"patch",
       {{"slug", "dhv"}, {"version", "1"}, {"manifestUrl", "m"}, {"chunksUrl", "c"}},
       "invalid args `validate` for command `patch`: command patch missing required key validate"},
      {"start_game",
       {{"slug", "dhv"}, {"token", true}},
       "invalid args `token` for command `start_game`: invalid type: boolean `true`, expected a string"},
      {"account_http_request", Json::object(),
       "invalid args `request` for command `account_http_request`: command account_http_request missing "
       "required "
       "key request"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_TRUE(r.handled) << c.command;
    // Checked before the answer is read, because a command that never replied gives an empty
    // optional.
    ASSERT_TRUE(r.answer.has_value()) << c.command;
    ASSERT_FALSE(r.answer->ok()) << c.command;
    // The error is a plain JSON string, not an object with fields.
    EXPECT_EQ(r.answer->error(), OJson(c.expected)) << c.command;
  }
}

// These commands take no arguments, so an extra key or even null in place of the object must not
// turn into an argument error.
TEST(Dispatch, OwnCommandsAnswerTheirFixedValuesWhateverTheArguments) {
  for (const Json& args : {Json::object(), Json{{"extra", 1}}, Json(nullptr)}) {
    auto path = call("get_client_settings_path", args);
    ASSERT_TRUE(path.answer && path.answer->ok());
    EXPECT_TRUE(path.answer->value().is_null());
    auto supported = call("is_client_settings_supported", args);
    ASSERT_TRUE(supported.answer && supported.answer->ok());
    EXPECT_EQ(supported.answer->value(), OJson(false));
    auto open = call("open_client_settings_folder", args);
    // The fixed answer of this command is an error, unlike the two above, which succeed with null
    // and false.
    ASSERT_TRUE(open.answer && !open.answer->ok());
    EXPECT_EQ(open.answer->error(), OJson("Opening the client settings folder is only supported on Windows"));
  }
}

TEST(Dispatch, LogDirPathIsNullUntilSetThenTheDirectory) {
  // The log directory is process-wide state, so it is cleared before the first reading, before
  // each case and at the end, where it would otherwise leak into later tests.
  core::testing_only::reset_log_dir();
  auto before = call("get_log_dir_path", Json::object());
  ASSERT_TRUE(before.answer && before.answer->ok());
  EXPECT_TRUE(before.answer->value().is_null());
  // JSON text has to be valid UTF-8, and the byte 0xff never occurs in it. Such a path is
  // therefore answered as null, as if no directory were set, and not as a damaged string.
  const std::pair<std::string, OJson> cases[] = {{"/var/state/dhv/logs", "/var/state/dhv/logs"},
                                                 {"/var/\xff/logs", nullptr}};
  for (const auto& [dir, expected] : cases) {
    core::testing_only::reset_log_dir();
    core::set_log_dir(dir);
    auto after = call("get_log_dir_path", Json::object());
    ASSERT_TRUE(after.answer && after.answer->ok());
    EXPECT_EQ(after.answer->value(), expected);
  }
  core::testing_only::reset_log_dir();
}

}  // namespace
}  // namespace dhv::shell

namespace dhv::shell {
namespace {

TEST(Dispatch, AsyncAdaptersAnswerFromTheirTasks) {
  // The request key is present but its operation is unknown, so the call ends as an argument
  // error. Only the opening is compared, which leaves the detail after the colon free to change.
  auto bad = call("account_http_request", {{"request", {{"operation", "nope"}}}});
  ASSERT_TRUE(bad.answer && !bad.answer->ok());
  EXPECT_TRUE(bad.answer->error().get<std::string>().starts_with(
      "invalid args `request` for command `account_http_request`: "));
  auto first = call("get_machine_id", Json::object());
  auto second = call("get_machine_id", Json{{"ignored", true}});
  ASSERT_TRUE(first.answer && first.answer->ok() && second.answer && second.answer->ok());
  EXPECT_TRUE(first.answer->value().is_string());
  // Two calls give the same identifier, and the extra argument of the second makes no difference.
  EXPECT_EQ(first.answer->value(), second.answer->value());
}

}  // namespace
}  // namespace dhv::shell

namespace dhv::shell {
namespace {

TEST(Dispatch, OutsideFetchesTakeTurnsOffTheWorkersSoOtherCallsAreStillAnswered) {
  // Holds every request until released.
  test::TestHttpServer server({.threads = 16});
  server.serve_content("/feed", "<rss/>", "application/rss+xml");
  server.add_fault("/feed", test::HttpFault{.hold = true});
  test::FakeApp app;
  BackgroundWork work(2, 2);
  std::vector<std::shared_ptr<RecordingResponder>> fetches;
  for (int i = 0; i < 16; ++i) {
    fetches.push_back(std::make_shared<RecordingResponder>());
    // run_command has to return while the server is still holding the request. If it waited for
    // the reply, the loop would never get past its first turn.
    ASSERT_TRUE(run_command("fetch_rss", {{"url", server.url("/feed")}}, app, work, fetches.back()));
  }
  // Waits until as many requests are held as may be under way at once. From here on the remaining
  // fetches are queued behind them.
  ASSERT_TRUE(server.wait_held(kFetchesInFlight));

  // A call that needs a worker is answered while every fetch is still held by the server.
  auto other = std::make_shared<RecordingResponder>();
  // The unknown operation makes this call end without any outside request, so its reply depends
  // only on getting a worker.
  ASSERT_TRUE(run_command("account_http_request", {{"request", {{"operation", "nope"}}}}, app, work, other));
  ASSERT_TRUE(other->wait().has_value());
  // Still no fetch has been answered, which proves that the reply above did not come from a fetch
  // finishing and making room.
  for (const auto& f : fetches) EXPECT_EQ(f->answers(), 0);

  server.release_held();
  // After the release the queued fetches get their turn too, so all 16 must succeed and none may
  // be dropped for having waited.
  for (const auto& f : fetches) {
    auto answer = f->wait();
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(answer->value(), "<rss/>");
  }
  // The peak equals the limit: it was reached, and the 16 requests made together never went beyond
  // it.
  EXPECT_EQ(server.most_held(), kFetchesInFlight);
}

}  // namespace
}  // namespace dhv::shell
