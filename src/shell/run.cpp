#include "shell/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log_dir_in_use.hpp"
#include "launch/updater.hpp"
#include "platform/log.hpp"
#include "platform/log_file.hpp"
#include "platform/task_group.hpp"
#include "shell/app_context.hpp"
#include "shell/background_work.hpp"
#include "shell/log_location.hpp"
#include "shell/setup_hook.hpp"
#include "shell/webview.hpp"

namespace dhv::shell {
namespace {

constexpr int kFatalExit = 101;
constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kFatalExit);
}

// The context is assembled on a thread with a large stack of its own, which is joined before the shell runs.
Result<AppContext, std::string> build_context_on_thread() {
  TaskGroup group;
  auto task = group.spawn(build_app_context, {"dhv-gen-context", kContextStack});
  if (!task) fatal(fmt::format("unable to create thread with 8MiB stack: {}", task.error()));
  auto built = task->join();
  if (!built) return err(std::move(built.error().message));
  return std::move(built.value());
}

}  // namespace

int run(int argc, char** argv) {
  // Before any thread exists: setenv is not safe beside readers on other threads.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // The Wine prefix is checked here and used by umu-run from the game folder: one folder for both.
  for (const char* name : {"DHV_WINEPREFIX", "XDG_DATA_HOME"}) make_env_path_absolute(name);

  std::string warnings;
  auto dir = prepare_log_dir(env_text, warnings);
  if (!warnings.empty()) std::fputs(warnings.c_str(), stderr);
  if (!dir) fatal(dir.error());
  core::set_log_dir(dir.value());

  ShellOptions options;
  for (int i = 0; i < argc; ++i) {
    options.argv.emplace_back(argv[i]);
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  options.inputs = read_start_inputs(options.argv);

  auto context = build_context_on_thread();
  if (!context) fatal("Failed to create the generated application context: " + context.error());

  // The log plug-in: file first, then standard output, Info and above.
  log::set_max_level(log::Level::Info);
  auto file = log::FileSink::open(dir.value(), context.value().config.product_name + ".log");
  if (!file) fatal("error while running the application: " + file.error());
  log::add_sink(file.value());
  log::add_sink(std::make_shared<log::StdoutSink>());

  int code = 0;
  bool restart = false;
  {
    BackgroundWork work;
    WebViewShell shell(std::move(context.value()), options, work);
    SetupOps ops = default_setup_ops(work.updates);
    auto ran = shell.run([&ops](AppHandle& app) { return run_setup_hook(app, ops); });
    if (!ran) fatal("error while running the application: " + ran.error());
    code = ran.value();
    restart = shell.restart_requested();
    // Every task ends before the window's objects go, and none of them may keep a closed launcher waiting.
    stop_background_work(work);
  }
  if (restart) {
    std::vector<char*> args;
    for (auto& a : options.argv) args.push_back(a.data());
    args.push_back(nullptr);
    launch::close_descriptors_on_exec();
    execv("/proc/self/exe", args.data());
    fatal(fmt::format("Failed to restart: {}", std::strerror(errno)));
  }
  return code;
}

}  // namespace dhv::shell
