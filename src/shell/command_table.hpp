// The IPC command table and its dispatcher: the only road from the page to the back end. Each command is one
// table entry (name, how it runs, handler); synchronous ones run inside run_command() on the calling (main)
// thread, the asynchronous ones as tasks on the thread pools of the background work it is handed. Knows
// nothing of GTK: the shell hands it a call and a responder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace dhv {
class ThreadPool;
class ThreadPools;
namespace launch {
class UpdateTasks;
}
}  // namespace dhv

namespace dhv::shell {

struct BackgroundWork;

// The answer channel of one call; the shell's implementation answers exactly once, on the main loop.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(OJson value) = 0;
  virtual void reject(OJson error) = 0;
};

using Answer = Result<OJson, OJson>;

// What the commands take from the program's start rather than from a call: its arguments and environment are
// read once, before the window opens.
struct StartInputs {
  std::optional<std::uint64_t> patch_workers;  // "--patch-workers N", for every patch run
  bool local_server = false;  // DHV_LOCAL_SERVER: patch runs fetch from the development server
  bool operator==(const StartInputs&) const = default;
};

// The inputs from the program's arguments (its name first) and the environment.
StartInputs read_start_inputs(const std::vector<std::string>& argv);

// One command call while it runs: reads arguments by key (the first failure wins and is answered by
// args_ok()), and answers through its responder.
class Invocation {
 public:
  Invocation(std::string name, Json args, AppHandle& app, BackgroundWork& work,
             std::shared_ptr<Responder> responder, StartInputs inputs = {});

  const std::string& name() const { return name_; }
  AppHandle& app() { return *app_; }
  ThreadPools& pools();
  launch::UpdateTasks& updates();
  ThreadPool& fetches();
  const StartInputs& inputs() const { return inputs_; }
  std::shared_ptr<Responder> responder() const { return responder_; }

  // Each reader returns nullopt/nullptr once any argument has failed, so a command reads all then checks
  // once.
  std::optional<std::string> text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  const Json* object(std::string_view key);
  // Records an argument error found by a command's own reading (for structured arguments).
  void fail_arg(std::string_view key, std::string_view reason);
  // False after an argument failed: the argument error has then been answered.
  bool args_ok();

  void answer(Answer a);
  void resolve(OJson v) { answer(Answer(std::move(v))); }
  void reject(OJson e) { answer(Answer(err(std::move(e)))); }

 private:
  const Json* lookup(std::string_view key);
  std::string name_;
  Json args_;
  AppHandle* app_;
  BackgroundWork* work_;
  std::shared_ptr<Responder> responder_;
  StartInputs inputs_;
  std::optional<std::string> arg_error_;
};

enum class Runs { Sync, Async };

struct CommandEntry {
  std::string_view name;
  Runs runs;
  void (*handler)(Invocation&);
};

std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

// Serves one call. True when handled (answered, or handed to a task); false for a name outside the table, in
// which case nothing was answered and the shell answers with command_not_found().
bool run_command(std::string name, Json args, AppHandle& app, BackgroundWork& work,
                 std::shared_ptr<Responder> responder, const StartInputs& inputs = {});

std::string command_not_found(std::string_view name);
// "invalid args `key` for command `cmd`: <reason>"
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);
// What a JSON value is, for "invalid type: <found>, expected ...".
std::string describe_json_value(const Json& v);

}  // namespace dhv::shell
