/*
 * Routes a page call by name to its handler and carries the answer back. run_command() finds the
 * table entry, wraps the call in an Invocation and runs the handler through run_guarded(), at once
 * or as a pool task. A handler reads its arguments, stops if args_ok() is false, calls an
 * operation in core, patch, launch or accounts, and answers through the Invocation. Handlers that
 * pass work on to another pool copy the responder into that task, which then answers after the
 * handler has returned.
 */
#include "shell/command_table.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "accounts/account_client.hpp"
#include "accounts/account_request.hpp"
#include "accounts/account_store.hpp"
#include "accounts/machine.hpp"
#include "core/command_bodies.hpp"
#include "core/log_dir_in_use.hpp"
#include "launch/game_launch.hpp"
#include "launch/updater.hpp"
#include "patch/cancel_flag.hpp"
#include "patch/patch_run.hpp"
#include "patch/source_urls.hpp"
#include "patch/worker_count.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "shell/background_work.hpp"
#include "shell/log_location.hpp"
#include "shell/news_fetch.hpp"

namespace dhv::shell {

StartInputs read_start_inputs(const std::vector<std::string>& argv) {
  return {patch::parse_patch_workers(argv), patch::is_local_server_mode()};
}

// The application handle and the background work are kept as pointers, so both must outlive the
// call, including one still waiting in a pool. The arguments are owned here, which keeps pointers
// from lookup() and object() valid as long as the Invocation lives.
Invocation::Invocation(std::string name, Json args, AppHandle& app, BackgroundWork& work,
                       std::shared_ptr<Responder> responder, StartInputs inputs)
    : name_(std::move(name)),
      args_(std::move(args)),
      app_(&app),
      work_(&work),
      responder_(std::move(responder)),
      inputs_(inputs) {}

// This accessor and the next two are defined here because the header only forward-declares
// BackgroundWork.
ThreadPools& Invocation::pools() {
  return work_->pools;
}
launch::UpdateTasks& Invocation::updates() {
  return work_->updates;
}
ThreadPool& Invocation::fetches() {
  return work_->fetches;
}

// After a failure nothing more is looked up, so later readers cannot replace the first error.
// Arguments that are not a JSON object are treated as if the key were missing.
const Json* Invocation::lookup(std::string_view key) {
  if (arg_error_) return nullptr;
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  fail_arg(key, fmt::format("command {} missing required key {}", name_, key));
  return nullptr;
}

std::optional<std::string> Invocation::text(std::string_view key) {
  const Json* v = lookup(key);
  if (v == nullptr) return std::nullopt;
  // A key that is present with a JSON null fails here as "invalid type: null, expected a string",
  // not as a missing key.
  if (!v->is_string()) {
    fail_arg(key, fmt::format("invalid type: {}, expected a string", describe_json_value(*v)));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<bool> Invocation::boolean(std::string_view key) {
  const Json* v = lookup(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) {
    fail_arg(key, fmt::format("invalid type: {}, expected a boolean", describe_json_value(*v)));
    return std::nullopt;
  }
  return v->get<bool>();
}

// The pointer refers to the call's own arguments; a task that outlives the Invocation needs a
// copy.
const Json* Invocation::object(std::string_view key) {
  const Json* v = lookup(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    fail_arg(key, fmt::format("invalid type: {}, expected a map", describe_json_value(*v)));
    return nullptr;
  }
  return v;
}

void Invocation::fail_arg(std::string_view key, std::string_view reason) {
  if (!arg_error_) arg_error_ = argument_error(name_, key, reason);
}

// A false result has already used up the responder, and one or more of the values read may be
// empty, so the handler must return without dereferencing them.
bool Invocation::args_ok() {
  if (!arg_error_) return true;
  reject(OJson(*arg_error_));
  return false;
}

void Invocation::answer(Answer a) {
  if (!responder_) return;
  // Moving the responder out leaves the member null, so a second answer through this Invocation
  // does nothing. That lets run_guarded() reject after an exception without knowing whether the
  // handler had answered. Copies taken earlier with responder() are not covered: a task holding
  // one must answer just once by itself.
  auto r = std::move(responder_);
  if (a) {
    r->resolve(std::move(a.value()));
  } else {
    r->reject(std::move(a.error()));
  }
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string:
      // dump() adds the quotes and escapes, so the text abc is described as string "abc".
      return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned and negative ones as signed; both are
    // described as "integer", so 5 and -5 read alike.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

// ---- Adapters. Each reads its arguments in table order, checks once, calls its operation, answers. ----

void get_log_dir_path(Invocation& c) {
  auto dir = core::log_dir();
  // JSON strings must be UTF-8, and a path with replaced bytes would name another directory, so
  // such a path answers null, as does having no log directory.
  if (!dir || !is_valid_utf8(dir->native())) return c.resolve(nullptr);
  c.resolve(dir->native());
}

// This command and the two after it give fixed answers (null, a refusal and false) and read no
// arguments.
void get_client_settings_path(Invocation& c) {
  c.resolve(nullptr);
}

void open_client_settings_folder(Invocation& c) {
  c.reject("Opening the client settings folder is only supported on Windows");
}

void is_client_settings_supported(Invocation& c) {
  c.resolve(false);
}

// Answers null or the operation's error text.
void answer_unit(Invocation& c, const Result<void, std::string>& r) {
  if (r) return c.resolve(nullptr);
  c.reject(r.error());
}

void load_database(Invocation& c) {
  auto r = core::load_database();
  if (!r) return c.reject(r.error());
  c.resolve(core::to_json(r.value()));
}

void save_variable(Invocation& c) {
  auto variable = c.text("variable");
  auto value = c.text("value");
  // One check covers both reads: past it, both optionals hold a value. If both keys are missing,
  // the error names "variable", the first one read.
  if (!c.args_ok()) return;
  answer_unit(c, core::save_variable(*variable, *value));
}

void get_game_state(Invocation& c) {
  auto slug = c.text("slug");
  auto check_version = c.text("checkVersion");
  if (!c.args_ok()) return;
  c.resolve(core::to_json(core::get_game_state(c.app(), *slug, *check_version)));
}

void is_game_installed(Invocation& c) {
  auto slug = c.text("slug");
  if (!c.args_ok()) return;
  c.resolve(core::is_game_installed(c.app(), *slug));
}

void get_game_folder_path(Invocation& c) {
  auto slug = c.text("slug");
  if (!c.args_ok()) return;
  auto path = core::get_game_folder_path(c.app(), *slug);
  // Both branches are wrapped because the conditional needs one common type; no path is answered
  // as null, not as an error.
  c.resolve(path ? OJson(*path) : OJson(nullptr));
}

void open_client_files_folder(Invocation& c) {
  auto slug = c.text("slug");
  if (!c.args_ok()) return;
  answer_unit(c, core::open_client_files_folder(c.app(), *slug));
}

void open_log_dir(Invocation& c) {
  answer_unit(c, core::open_log_dir(c.app()));
}

void get_streamer_mode(Invocation& c) {
  auto r = core::get_streamer_mode();
  if (!r) return c.reject(r.error());
  c.resolve(r.value());
}

void set_streamer_mode(Invocation& c) {
  auto enabled = c.boolean("enabled");
  if (!c.args_ok()) return;
  answer_unit(c, core::set_streamer_mode(*enabled));
}

// An operation's value as JSON, or its error text.
template <class T>
void answer_json(Invocation& c, const Result<T, std::string>& r) {
  if (!r) return c.reject(r.error());
  // A bool goes out as it is; other types need a to_json() overload in accounts. The compile-time
  // branch keeps that overload from being required for bool.
  if constexpr (std::is_same_v<T, bool>) {
    c.resolve(r.value());
  } else {
    c.resolve(accounts::to_json(r.value()));
  }
}

// The run goes to the blocking pool; the command answers null once it ends, whatever its outcome (that
// reaches the interface through states and events), or the directory error / one-run refusal.
void patch_command(Invocation& c) {
  auto slug = c.text("slug");
  auto version = c.text("version");
  auto manifest_url = c.text("manifestUrl");
  auto chunks_url = c.text("chunksUrl");
  auto validate = c.boolean("validate");
  if (!c.args_ok()) return;
  patch::PatchJob job;
  job.slug = *slug;
  job.version = *version;
  job.manifest_url = *manifest_url;
  job.chunks_url = *chunks_url;
  job.validate = *validate;
  // The worker count and the server mode come from the program's start, so the page cannot set
  // them for a run.
  job.patch_workers = c.inputs().patch_workers;
  job.local_server = c.inputs().local_server;
  // The handler returns while the run goes on, and the Invocation may be gone by then. The task
  // therefore holds its own share of the responder, its own job and a plain pointer to the
  // application handle, which must outlive the pool's tasks.
  auto reply = c.responder();
  AppHandle* app = &c.app();
  bool started = c.pools().spawn_blocking([reply, app, job = std::move(job)] {
    // run_guarded() protects only the thread the handler runs on, so an exception from the run has
    // to be caught and answered inside the task.
    try {
      auto r = patch::patch_command(*app, job);
      if (r) {
        reply->resolve(nullptr);
      } else {
        reply->reject(OJson(r.error()));
      }
    } catch (const std::exception& e) {
      reply->reject(OJson(fmt::format("Patching task failed: {}", e.what())));
    } catch (...) {
      reply->reject(OJson(std::string("Patching task failed: task panicked")));
    }
  });
  // A refused task never runs and never uses its copy of the responder, so the call is answered
  // here instead.
  if (!started) c.reject("Patching task failed: task was cancelled");
}

void start_game(Invocation& c) {
  auto slug = c.text("slug");
  auto token = c.text("token");
  if (!c.args_ok()) return;
  answer_unit(c, launch::start_game(c.app(), *slug, *token));
}

void is_game_running(Invocation& c) {
  c.resolve(launch::is_game_running());
}

void get_game_exit(Invocation& c) {
  auto exit = launch::last_game_exit();
  // With no exit on record the answer is null, not an error.
  if (!exit) return c.resolve(nullptr);
  c.resolve(launch::to_json(*exit));
}

void cancel_patch(Invocation& c) {
  patch::cancel_patch();
  // Null says only that the request was made, not that a run was in progress. The patch command's
  // own call is answered separately, when its run ends.
  c.resolve(nullptr);
}

void add_account(Invocation& c) {
  auto username = c.text("username");
  auto token = c.text("token");
  if (!c.args_ok()) return;
  answer_unit(c, accounts::add_account(*username, *token));
}

void set_alias(Invocation& c) {
  auto username = c.text("username");
  auto alias = c.text("alias");
  if (!c.args_ok()) return;
  answer_unit(c, accounts::set_alias(*username, *alias));
}

void load_aliases(Invocation& c) {
  answer_json(c, accounts::load_aliases());
}
void load_accounts(Invocation& c) {
  answer_json(c, accounts::load_accounts());
}
void get_active_account(Invocation& c) {
  answer_json(c, accounts::get_active_account());
}

void remove_account(Invocation& c) {
  auto username = c.text("username");
  if (!c.args_ok()) return;
  answer_unit(c, accounts::remove_account(*username));
}

void set_active_account(Invocation& c) {
  auto username = c.text("username");
  if (!c.args_ok()) return;
  answer_unit(c, accounts::set_active_account(*username));
}

void rotate_account_token(Invocation& c) {
  auto username = c.text("username");
  auto previous = c.text("previousToken");
  auto token = c.text("token");
  if (!c.args_ok()) return;
  answer_json(c, accounts::rotate_account_token(*username, *previous, *token));
}

void check_for_updates(Invocation& c) {
  launch::check_for_updates(c.app(), c.updates());
  // The answer does not carry the outcome of the check; null is sent as soon as the launching call
  // returns.
  c.resolve(nullptr);
}

// Reads MACHINE_ID (computing it once) on the blocking pool; the worker that took the call is free meanwhile.
void get_machine_id(Invocation& c) {
  auto reply = c.responder();
  bool started = c.pools().spawn_blocking([reply] {
    // Declared outside the try block so that the single resolve below serves both outcomes: the
    // identifier, or the empty text left after an exception.
    std::string id;
    try {
      id = accounts::get_machine_id();
    } catch (...) {
      // A failed computation answers the empty text; the command has no error.
    }
    reply->resolve(id);
  });
  // A refused task gives the same empty text as a failed computation, so the page has one case to
  // handle.
  if (!started) c.resolve("");
}

void account_http_request_command(Invocation& c) {
  // Points into the call's arguments, which is enough here because the request is read and carried
  // out before the handler returns.
  const Json* request = c.object("request");
  if (!c.args_ok()) return;
  auto parsed = accounts::read_account_request(*request);
  if (!parsed) {
    c.fail_arg("request", parsed.error());
    // Called for its effect: it sends the error just recorded, so a malformed request reads like
    // any other argument error.
    c.args_ok();
    return;
  }
  auto r = accounts::account_http_request(std::move(parsed.value()));
  // The error is passed on as a JSON value made by to_json(), unlike the plain text most other
  // commands reject with.
  if (!r) return c.reject(accounts::to_json(r.error()));
  c.resolve(accounts::to_json(r.value()));
}

// The fetch waits for its turn on the fetch pool, not on this worker; its time limit runs from the call's
// arrival, the wait included, so every call is answered within it.
void fetch_rss_command(Invocation& c) {
  auto url = c.text("url");
  if (!c.args_ok()) return;
  // The deadline is a fixed point in time taken before queueing: a call that waits three seconds
  // for its turn has three seconds less for the fetch itself.
  auto deadline = std::chrono::steady_clock::now() + kFetchTimeout;
  auto reply = c.responder();
  bool queued = c.fetches().post([reply, url = std::move(*url), deadline] {
    auto r = fetch_rss_until(url, deadline);
    if (r) return reply->resolve(std::move(r.value()));
    reply->reject(std::move(r.error().message));
  });
  if (!queued) c.reject(OJson("The launcher is shutting down"));
}

// A Sync handler holds the calling thread until it returns, so work that waits on the network or
// runs long belongs under Async. Names must be unique, because find_command() returns the first
// match and a later duplicate would never be reached.
constexpr auto kTable = std::to_array<CommandEntry>({
    {"patch", Runs::Async, patch_command},
    {"start_game", Runs::Async, start_game},
    {"get_machine_id", Runs::Async, get_machine_id},
    {"fetch_rss", Runs::Async, fetch_rss_command},
    {"account_http_request", Runs::Async, account_http_request_command},
    {"load_database", Runs::Sync, load_database},
    {"save_variable", Runs::Sync, save_variable},
    {"get_game_state", Runs::Sync, get_game_state},
    {"is_game_installed", Runs::Sync, is_game_installed},
    {"get_game_folder_path", Runs::Sync, get_game_folder_path},
    {"open_client_files_folder", Runs::Sync, open_client_files_folder},
    {"open_log_dir", Runs::Sync, open_log_dir},
    {"get_streamer_mode", Runs::Sync, get_streamer_mode},
    {"set_streamer_mode", Runs::Sync, set_streamer_mode},
    {"cancel_patch", Runs::Sync, cancel_patch},
    {"add_account", Runs::Sync, add_account},
    {"set_alias", Runs::Sync, set_alias},
    {"load_aliases", Runs::Sync, load_aliases},
    {"load_accounts", Runs::Sync, load_accounts},
    {"remove_account", Runs::Sync, remove_account},
    {"set_active_account", Runs::Sync, set_active_account},
    {"get_active_account", Runs::Sync, get_active_account},
    {"rotate_account_token", Runs::Sync, rotate_account_token},
    {"is_game_running", Runs::Sync, is_game_running},
    {"get_game_exit", Runs::Sync, get_game_exit},
    {"check_for_updates", Runs::Sync, check_for_updates},
    {"get_log_dir_path", Runs::Sync, get_log_dir_path},
    {"get_client_settings_path", Runs::Sync, get_client_settings_path},
    {"open_client_settings_folder", Runs::Sync, open_client_settings_folder},
    {"is_client_settings_supported", Runs::Sync, is_client_settings_supported},
});
// Adding or removing an entry stops the build until this count is changed too, so the set of
// commands open to the page cannot change unnoticed.
static_assert(kTable.size() == 30);

}  // namespace

std::span<const CommandEntry> command_table() {
  return kTable;
}

// The match is exact and case-sensitive. The result points into a constant table and stays valid
// for the whole run of the program.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : kTable) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

namespace {

// A command that throws still answers its call, and never takes the process down.
void run_guarded(void (*handler)(Invocation&), Invocation& call) {
  try {
    handler(call);
  } catch (const std::exception& e) {
    log::error(log::kLib, "Command {} failed: {}", call.name(), e.what());
    // Has no effect if the handler had already answered before it threw.
    call.reject(OJson(fmt::format("Command {} failed: {}", call.name(), e.what())));
  } catch (...) {
    call.reject(OJson(fmt::format("Command {} failed", call.name())));
  }
}

}  // namespace

bool run_command(std::string name, Json args, AppHandle& app, BackgroundWork& work,
                 std::shared_ptr<Responder> responder, const StartInputs& inputs) {
  // The lookup comes before the moves below, which empty the name and the responder. For an
  // unknown name the responder passed in is dropped unused, so the caller needs its own copy to
  // answer with.
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return false;
  auto call =
      std::make_shared<Invocation>(std::move(name), std::move(args), app, work, std::move(responder), inputs);
  if (entry->runs == Runs::Sync) {
    run_guarded(entry->handler, *call);
    return true;
  }
  auto handler = entry->handler;
  // The task shares ownership of the call, which keeps the arguments and the responder alive after
  // this function returns.
  bool spawned = work.pools.spawn([call, handler] { run_guarded(handler, *call); });
  // The local pointer still holds the call when the pool refuses the task, so it can be answered
  // here. The result remains true, because false would make the shell answer as well.
  if (!spawned) call->reject(OJson("The launcher is shutting down"));
  return true;
}

}  // namespace dhv::shell
