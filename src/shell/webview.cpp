/*
 * Runs the launcher's window: a GTK top-level with one WebKit view, whose pages come from the
 * launcher's assets through a custom URI scheme. run() initialises GTK, builds the window, calls
 * the set-up hook and then enters the main loop, in that order. A page's call arrives in
 * on_script_message, goes through handle_message to a plugin or a command, and is answered through
 * a ScriptReply; emit sends events the other way. GTK and WebKit belong to the main thread, so
 * answers and events from other threads are queued with run_on_main_loop. window_ and view_ become
 * null together when the window is destroyed, and code that may run later checks for that.
 */
#include "shell/webview.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/log.hpp"
#include "shell/assets.hpp"
#include "shell/command_table.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/ipc_script.hpp"

namespace dhv::shell {
namespace {

constexpr std::string_view kTarget = "dhv::shell::webview";
// Must equal the detail after `::` in the script-message signal connected in create_window; with
// different names the page's calls would not reach on_script_message.
constexpr const char* kHandlerName = "dhv";

// The interface's own background (the page's root element), painted by the window and the web view from the
// first frame, so nothing light shows before the page has drawn.
constexpr const char* kBackgroundCss = "#050404";

// Sets the colour twice because the window shows its own background until the view has drawn over
// it. The style context holds its own reference to the provider, so `css` may go at the end.
void paint_background(GtkWidget* window, WebKitWebView* view) {
  GdkRGBA colour;
  gdk_rgba_parse(&colour, kBackgroundCss);
  webkit_web_view_set_background_color(view, &colour);
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = std::string("window { background-color: ") + kBackgroundCss + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Room the desktop's title bar and border take around the window, which is not known before it is mapped.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;

struct WindowFit {
  int width;
  int height;
  double zoom;  // 1 when the window keeps its own size
};

// The window at its own size when the monitor's work area holds it with its frame; otherwise shrunk to fit,
// and the web view zoomed by the same factor, so the page still sees its whole surface. The factor comes from
// the rounded width, so the page's width stays exactly the surface's.
WindowFit fit_window(const WindowConfig& w, GtkWidget* window) {
  // Example: a 1280x720 window on a 1024x600 work area. The factors are 1008 / 1280 = 0.7875 and
  // 552 / 720 = 0.7667, and the smaller one counts. The width becomes 981, the zoom 981 / 1280 =
  // 0.7664, and the height 551.8 rounded up to 552.
  const int width = static_cast<int>(w.width);
  const int height = static_cast<int>(w.height);
  WindowFit fit{width, height, 1.0};
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor, Wayland ones among them; the first monitor stands in.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return fit;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const double factor =
      std::min((area.width - kFrameWidth) / w.width, (area.height - kFrameHeight) / w.height);
  // A work area no larger than the frame would give a factor of zero or less, so the window then
  // keeps its own size.
  if (area.width <= kFrameWidth || area.height <= kFrameHeight || factor >= 1.0) return fit;
  fit.width = static_cast<int>(w.width * factor);
  fit.zoom = fit.width / w.width;
  fit.height = static_cast<int>(std::ceil(w.height * fit.zoom));
  log::info(
      kTarget,
      "The work area ({}x{} at scale {}) cannot hold the {}x{} window: window and page zoomed by {:.3f}",
      area.width, area.height, gdk_monitor_get_scale_factor(monitor), width, height, fit.zoom);
  return fit;
}

// Scripts only from our own scheme, inline ones only by hash, no eval; images and styles stay open for the
// server HTML the interface shows.
std::string content_security_policy() {
  // Inline scripts of the pages run through these hashes alone; with an empty list nothing is
  // added and script-src allows just our own scheme.
  std::string hashes(embedded_inline_script_hashes());
  return "default-src 'self' dhv:; script-src 'self' dhv:" + (hashes.empty() ? "" : " " + hashes) +
         "; object-src 'none'; base-uri 'none'; img-src * data: blob:; style-src * 'unsafe-inline'; "
         "font-src * data:; connect-src 'self' dhv:; frame-src 'none'; form-action 'none'";
}

// The closing slash is part of the check made with this prefix: without it, an address whose host
// merely begins with ours would match too.
std::string origin_prefix() {
  return std::string(kOrigin) + "/";
}

using ReplyPtr =
    GRefPtr<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref>;

// Answers one bridge call on the main loop, exactly once; a call dropped unanswered is rejected.
class ScriptReply final : public Responder {
 public:
  // Takes references of its own, because the answer may come long after the signal handler that
  // got these pointers has returned.
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(ReplyPtr::ref(reply)), context_(GObjectPtr<JSCContext>::ref(context)) {}
  // A reply still held here was not answered. The last owner may let go on a worker thread, so the
  // refusal is queued for the main loop, and the queued call carries the references with it.
  ~ScriptReply() override {
    if (!reply_) return;
    run_on_main_loop([reply = std::move(reply_), context = context_] {
      finish(reply.get(), context.get(), OJson{{"ok", false}, {"error", "The call was dropped"}});
    });
  }
  void resolve(OJson value) override { send(OJson{{"ok", true}, {"value", std::move(value)}}); }
  void reject(OJson error) override { send(OJson{{"ok", false}, {"error", std::move(error)}}); }

 private:
  // Success and failure both reach the page as a returned JSON string, {"ok":true,"value":...} or
  // {"ok":false,"error":...}; the script in the page has to look at `ok`. Without a context no
  // value can be made, and WebKit's own error reply is used.
  static void finish(WebKitScriptMessageReply* reply, JSCContext* context, const OJson& envelope) {
    if (context != nullptr) {
      std::string text = dump_json(envelope);
      GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply, "The page is gone");
    }
  }
  void send(OJson envelope) {
    // Moving `reply_` out below leaves it empty, so a second resolve or reject ends here and the
    // destructor has nothing left to refuse.
    if (!reply_) return;
    auto work = [reply = std::move(reply_), context = context_, envelope = std::move(envelope)] {
      finish(reply.get(), context.get(), envelope);
    };
    if (on_main_thread()) {
      work();
    } else {
      run_on_main_loop(std::move(work));
    }
  }
  ReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

// Returning G_SOURCE_REMOVE makes the call a one-shot. The function object is not deleted here:
// GLib calls free_dispatched when it drops the source, which also covers a source removed before
// it ran.
gboolean run_dispatched(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_dispatched(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// Answers a request for one of our pages or its parts from the assets. A path that serve_asset
// refuses ends as a not-found error for the page and a line in the log.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebViewShell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(self->context().assets, path ? path : "");
  if (!served) {
    log::error(kTarget, "{}", served.error());
    GErrorPtr error;
    g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error.e);
    return;
  }
  // WebKit reads the stream after this function has returned, so the bytes move into a heap string
  // that the GBytes wraps without a copy and deletes with its last reference.
  auto* bytes = new std::string(std::move(served.value().bytes));
  GRefPtr<GBytes, g_bytes_ref, g_bytes_unref> gbytes(g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes.get()));
  auto size = static_cast<gint64>(g_bytes_get_size(gbytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  std::string content_type(served.value().content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // The policy goes out with pages. The comparison is exact, so a page's type has to be this
  // string with no charset parameter after it.
  if (content_type == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  // The reply is shared because a command may keep it and answer after this handler has returned.
  // TRUE tells WebKit that the message is taken care of, on the refusal path as well.
  auto* self = static_cast<WebViewShell*>(data);
  auto responder = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    responder->reject("Invalid IPC message");
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  self->handle_message(text.p ? text.p : "", std::move(responder));
  return TRUE;
}

// What a click may hand to the desktop: exactly what the policy sanitiser keeps as a link. A new-window
// action (a middle click, a link opened in a new window) gets the same check as a plain click.
bool is_desktop_scheme(std::string_view uri) {
  for (std::string_view s : {"http:", "https:", "mailto:"}) {
    if (uri.size() >= s.size() && g_ascii_strncasecmp(uri.data(), s.data(), s.size()) == 0) return true;
  }
  return false;
}

// Only our own pages load inside the window; a clicked link elsewhere goes to the desktop's handler.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Other decisions, such as those about a response, are left to WebKit's default by returning
  // FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* self = static_cast<WebViewShell*>(data);
  auto* nav =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  std::string uri = uri_c ? uri_c : "";
  // A new-window action does not take this branch even for our own pages, since there is no second
  // window to load them in.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(origin_prefix())) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // From here on nothing loads in the view, whether or not the desktop is given the link.
  webkit_policy_decision_ignore(decision);
  // A navigation started by script or redirect without a user's action is logged and dropped, even
  // when its scheme is one the desktop may get.
  bool clicked = webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                 webkit_navigation_action_is_user_gesture(nav);
  if (clicked && is_desktop_scheme(uri)) {
    if (auto r = self->open_url(uri); !r)
      log::warn(kTarget, "Failed to open {}: {}", log::quoted(uri), r.error());
  } else {
    log::warn(kTarget, "Refused navigation to {}", log::quoted(uri));
  }
  return TRUE;
}

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended by the launcher";
  }
  // Reached for a value that the switch does not list, such as one added by a later WebKit.
  return "for an unknown reason";
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<WebViewShell*>(data)->web_process_ended(termination_reason(reason));
}

// Gives the driver the launcher's existing view instead of a new one. WebKit expects that view to
// have been created with is-controlled-by-automation set, as create_window does.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<WebViewShell*>(data)->web_view();
}

// Tells the driver which application it has reached, then connects the handler through which the
// session asks for its view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<WebViewShell*>(data);
  GRefPtr<WebKitApplicationInfo, webkit_application_info_ref, webkit_application_info_unref> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(), "dhv_launcher");
  webkit_application_info_set_version(info.get(), 0, 27, 3);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

}  // namespace

// True while the calling thread is running the default main context. Before gtk_main has started,
// as in the set-up hook, it is false even on the main thread; a ScriptReply then queues its
// answer, which goes out once the loop runs.
bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

// May be called from any thread and does not wait for `fn`. The function moves to the heap, since
// the caller's copy is gone by the time it runs. High idle priority puts it behind input events
// but ahead of redrawing.
void run_on_main_loop(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, run_dispatched, new std::function<void()>(std::move(fn)),
                  free_dispatched);
}

// Makes no GTK call, because GTK is not initialised before run().
WebViewShell::WebViewShell(AppContext context, ShellOptions options, BackgroundWork& work)
    : context_(std::move(context)), options_(std::move(options)), work_(work) {}

WebViewShell::~WebViewShell() {
  // Destroying the window fires the "destroy" handler, which still uses this object; that works
  // here because the members are destroyed after this body.
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

// Builds things in the order they depend on each other: the scheme before a page is loaded from
// it, the bridge before the view that carries it, the view before the window's contents. The
// handlers get `this` as a plain pointer, so the shell must stay at its address while they can
// fire.
Result<void, std::string> WebViewShell::create_window() {
  WebKitWebContext* web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web_context, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string bridge = ipc_script(context_.origins);
  // Injected at document start, so the bridge exists before the page's own scripts run, and in the
  // top frame alone, so an embedded frame does not get it.
  GRefPtr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref> script(
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content.get(), "script-message-with-reply-received::dhv", G_CALLBACK(on_script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandlerName,
                                                                         nullptr);

  // The view keeps a reference of its own to the content manager; ours goes with `content`. The view itself
  // starts floating and belongs to the window once added to it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content.get(), "is-controlled-by-automation",
                                       options_.automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  const WindowConfig& w = context_.config.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  const WindowFit fit = fit_window(w, window_);
  if (fit.zoom != 1.0) webkit_web_view_set_zoom_level(view_, fit.zoom);
  // A window that cannot be resized takes its size from what its child asks for, not from the
  // default size, so both are set. For a resizable window this request is also the smallest size.
  gtk_widget_set_size_request(GTK_WIDGET(view_), fit.width, fit.height);
  gtk_window_set_default_size(GTK_WINDOW(window_), fit.width, fit.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable ? TRUE : FALSE);
  if (!context_.config.icon_png.empty()) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    const auto& png = context_.config.icon_png;
    // An icon that cannot be decoded is passed over and the window keeps the default one. The
    // pixbuf belongs to the loader; the window takes its own reference before the loader goes.
    if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader.get()));
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  paint_background(window_, view_);
  // Runs for a close by the user as well as for quit(). Both pointers are cleared at once, so
  // calls still in the queue find null instead of a dead widget. gtk_main_quit is valid only
  // inside a running loop, hence the test of running_.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<WebViewShell*>(data);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     if (self->running_) gtk_main_quit();
                   }),
                   this);
  std::string start = origin_prefix() + w.url;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  return {};
}

// The page starts loading in create_window, but its messages are delivered by the main loop. As
// long as the hook runs no loop of its own, no command is handled before the hook has finished. A
// failing hook returns its error without entering the loop.
Result<int, std::string> WebViewShell::run(
    const std::function<Result<void, std::string>(AppHandle&)>& setup_hook) {
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  if (auto r = create_window(); !r) return err(std::move(r.error()));
  if (setup_hook) {
    if (auto r = setup_hook(*this); !r) return err(std::move(r.error()));
  }
  // The hook may have closed the window. Entering the loop then would leave nothing to end it, as
  // the "destroy" signal has already passed.
  if (window_ == nullptr) return exit_code_;
  running_ = true;
  gtk_main();
  running_ = false;
  return exit_code_;
}

// Has to run on the main thread; exit_process and restart_process queue it for that reason.
// Destroying the window ends the loop through the "destroy" handler, so the second branch is for a
// loop that runs on without a window.
void WebViewShell::quit() {
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
  } else if (running_) {
    gtk_main_quit();
  }
}

// False also when there is no view or no address yet, so handle_message refuses a call whose
// origin cannot be told.
bool WebViewShell::page_is_local() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && std::string_view(uri).starts_with(origin_prefix());
}

// A dead web process leaves the window on its last frame, deaf to clicks: the page is loaded again in a new
// process. One that keeps dying gets the plain page of the assets, which asks little of it; if even that one
// dies, the window is left as it is.
void WebViewShell::web_process_ended(std::string_view reason) {
  if (view_ == nullptr) return;
  // Nothing in this function clears the flag again, so once the error page has been chosen, a
  // further death is logged and not followed by another load.
  if (showing_stopped_page_) {
    log::error(kTarget, "The web process of the error page ended ({})", reason);
    return;
  }
  std::string page;
  // The budget decides by the time of the call whether one more reload is allowed; when it
  // refuses, the error page is loaded instead.
  if (reloads_.take(ReloadBudget::Clock::now())) {
    log::error(kTarget, "The web process ended ({}): loading the page again", reason);
    page = origin_prefix() + context_.config.window.url;
  } else {
    log::error(kTarget, "The web process ended ({}) again within a minute: showing the error page", reason);
    showing_stopped_page_ = true;
    page = origin_prefix() + kStoppedPage;
  }
  webkit_web_view_load_uri(view_, page.c_str());
}

// Expects a text like {"cmd":"name","args":{...}}. Each path out either answers, or hands the
// reply to the code that will; a reply that all its holders drop unanswered is refused by the
// destructor of ScriptReply.
void WebViewShell::handle_message(const std::string& text, std::shared_ptr<Responder> reply) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed.value().is_object() || !parsed.value().contains("cmd") ||
      !parsed.value()["cmd"].is_string()) {
    reply->reject("Invalid IPC message");
    return;
  }
  std::string name = parsed.value()["cmd"].get<std::string>();
  // A call without "args" gets an empty object. The type of a given "args" is not checked here, so
  // the command's own code has to cope with what it gets.
  Json args = parsed.value().contains("args") ? parsed.value()["args"] : Json::object();
  // The bridge answers only the launcher's own pages.
  if (!page_is_local()) {
    reply->reject(name.starts_with("plugin:") ? not_allowed(name) : command_not_found(name));
    return;
  }
  if (name.starts_with("plugin:")) {
    // The permission check comes before the plugin call runs, so a refused call has no effect. The
    // `true` may be passed as a constant because a page that is not ours was turned away above.
    auto allowed =
        context_.permissions.check(name, context_.config.window.label, true, plugin_call_url(name, args));
    if (!allowed) return reply->reject(allowed.error());
    if (!handle_plugin_call(name, args, *this, *reply)) reply->reject(command_not_found(name));
    return;
  }
  // Takes the shared reply, so a command can answer after this function has returned. A false
  // result means the name is unknown, and the reply is then refused here.
  if (!shell::run_command(name, std::move(args), *this, work_, reply, options_.inputs))
    reply->reject(command_not_found(name));
}

void WebViewShell::emit(std::string_view event, const OJson& payload) {
  // emit("done", {"n":1}) becomes a call of __emit("done", {"n":1}). Name and payload go through
  // dump_json, so quotes in them stay inside their literals. The leading test makes the script do
  // nothing on a page where the bridge is not there, and the event is then lost.
  std::string script = "window.__DHV_IPC__ && window.__DHV_IPC__.__emit(" + dump_json(OJson(event)) + ", " +
                       dump_json(payload) + ");";
  run_on_main_loop([this, script = std::move(script)] {
    // Tested when the queued call runs, not when it is queued, because the window may close in
    // between.
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// Takes any URI that the desktop has a handler for. The check of the scheme for clicked links is
// made before this, in on_decide_policy.
Result<void, std::string> WebViewShell::open_url(const std::string& url) {
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) {
    return err(std::string(error.e ? error.e->message : "no handler"));
  }
  return {};
}

// Text with "://" in it or a leading "mailto:" counts as an address and goes to open_url
// unchanged. Anything else is taken as a local path, which must exist.
Result<void, std::string> WebViewShell::open_path(const std::string& path_or_url) {
  if (path_or_url.find("://") != std::string::npos || path_or_url.starts_with("mailto:"))
    return open_url(path_or_url);
  std::error_code ec;
  if (!std::filesystem::exists(path_or_url, ec))
    return err(fmt::format("Path does not exist: {}", path_or_url));
  GErrorPtr error;
  GCharPtr uri(g_filename_to_uri(std::filesystem::absolute(path_or_url, ec).c_str(), nullptr, error.out()));
  if (uri.p == nullptr) return err(std::string(error.e ? error.e->message : "invalid path"));
  return open_url(uri.p);
}

Result<void, std::string> WebViewShell::open_folder(const std::string& folder) {
  // The folder handler itself, not the default handler of whatever the path names by the time it opens.
  GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_type("inode/directory", FALSE));
  if (!handler) return err(std::string("no folder handler"));
  GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
  // A one-element list on the stack is enough, since g_app_info_launch reads it during the call
  // and does not take it over.
  GList files{file.get(), nullptr, nullptr};
  GErrorPtr error;
  if (!g_app_info_launch(handler.get(), &files, nullptr, error.out()))
    return err(std::string(error.e ? error.e->message : "no folder handler"));
  return {};
}

Result<std::filesystem::path, std::error_code> WebViewShell::executable_path() {
  std::error_code ec;
  // Linux keeps this link to the running program. If that file has been unlinked since the start,
  // the kernel adds " (deleted)" to the text, which is returned as it is.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(ec);
  return p;
}

// The user's data folder, on Linux XDG_DATA_HOME or ~/.local/share, with the application's
// identifier under it. The folder is neither created nor checked; run_setup_hook looks there for
// an older launcher.db.
std::optional<std::filesystem::path> WebViewShell::app_data_dir() {
  const char* data = g_get_user_data_dir();
  if (data == nullptr || *data == '\0') return std::nullopt;
  return std::filesystem::path(data) / context_.config.identifier;
}

// Stores the code first and then queues the close, so it returns while the window is still open.
// run() hands the stored code back once the loop has ended.
void WebViewShell::exit_process(int code) {
  exit_code_ = code;
  run_on_main_loop([this] { quit(); });
}

// Nothing is started here: the flag is set and the window closed, and the flag is there to be read
// after the loop.
void WebViewShell::restart_process() {
  restart_ = true;
  run_on_main_loop([this] { quit(); });
}

// The size of the view in the window, in GTK's pixels and before zoom. In the example at
// fit_window this is 981 wide while the page itself sees 1280. Without a view it gives 0 by 0.
std::pair<int, int> WebViewShell::window_inner_size() {
  if (view_ == nullptr) return {0, 0};
  return {gtk_widget_get_allocated_width(GTK_WIDGET(view_)),
          gtk_widget_get_allocated_height(GTK_WIDGET(view_))};
}

std::string WebViewShell::window_title() {
  if (window_ == nullptr) return {};
  const char* t = gtk_window_get_title(GTK_WINDOW(window_));
  return t ? t : "";
}

}  // namespace dhv::shell
