// The web-view shell over GTK 3 and WebKitGTK 4.1: one window whose web view shows the embedded interface
// from the "dhv" scheme, the script-message bridge to the command dispatcher and the plug-in operations,
// events pushed to the page, and the application handle the back end works through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "shell/app_context.hpp"
#include "shell/plugins.hpp"
#include "shell/reload_budget.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace dhv::shell {

struct BackgroundWork;

inline constexpr const char* kScheme = "dhv";
inline constexpr const char* kOrigin = "dhv://localhost";
// The plain page of the assets shown when the web process keeps ending: Quit and Open Logs.
inline constexpr const char* kStoppedPage = "stopped.html";

// The one way work reaches the main loop from any thread.
void run_on_main_loop(std::function<void()> fn);
bool on_main_thread();

struct ShellOptions {
  std::vector<std::string> argv;  // kept for a restart
  bool automation = false;        // let WebKitWebDriver drive the window (tests)
  StartInputs inputs;             // handed to every command call
};

class WebViewShell final : public AppHandle, public PluginHost {
 public:
  // Commands run on `work`, which outlives the shell.
  WebViewShell(AppContext context, ShellOptions options, BackgroundWork& work);
  ~WebViewShell() override;
  WebViewShell(const WebViewShell&) = delete;
  WebViewShell& operator=(const WebViewShell&) = delete;

  // Creates the window and its page, calls the set-up hook once, then serves the event loop until the window
  // closes. Answers the process's exit code.
  Result<int, std::string> run(const std::function<Result<void, std::string>(AppHandle&)>& setup_hook);
  bool restart_requested() const { return restart_; }

  // AppHandle
  void emit(std::string_view event, const OJson& payload) override;
  Result<void, std::string> open_path(const std::string& path_or_url) override;
  Result<std::filesystem::path, std::error_code> executable_path() override;
  std::optional<std::filesystem::path> app_data_dir() override;

  // PluginHost
  Result<void, std::string> open_url(const std::string& url) override;
  Result<void, std::string> open_folder(const std::string& folder) override;
  void exit_process(int code) override;
  void restart_process() override;
  const AppConfig& app_config() const override { return context_.config; }
  std::pair<int, int> window_inner_size() override;
  std::string window_title() override;

  // Serves one message of the page's bridge (called by the GTK signal handler).
  void handle_message(const std::string& text, std::shared_ptr<Responder> reply);
  bool page_is_local() const;
  // The page's web process ended: logs why and loads the page again, a few times a minute at most.
  void web_process_ended(std::string_view reason);
  const AppContext& context() const { return context_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  Result<void, std::string> create_window();
  void quit();

  AppContext context_;
  ShellOptions options_;
  BackgroundWork& work_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int exit_code_ = 0;
  bool restart_ = false;
  bool running_ = false;
  ReloadBudget reloads_;
  bool showing_stopped_page_ = false;
};

}  // namespace dhv::shell
