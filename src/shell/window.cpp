// The GTK 3 / WebKitGTK window of the launcher.
//
// One GtkApplication (its id makes the single-instance lock over D-Bus) with
// one window holding a web view. The page's three files are served from
// memory under app://launcher/. The page calls App and Test through one
// script message channel with replies: every App call is posted to the
// launcher's action runner (an action may take minutes, and the page keeps
// asking for Overview meanwhile) and answered on the main thread. Answers and
// events are written as JSON whose invalid UTF-8 (a Latin-1 file name, a
// home folder named so) is replaced, never thrown over. Events go the other way as
// script run in the page, queued until the page has subscribed, since script
// sent before the page has loaded runs in the empty first document and is
// lost.
//
// Closing is one path for every request (the Quit item and Control-Q, the
// window's close button, SIGTERM, the page's Quit): the first request sends
// "quitting" and stops the playgrounds in the background while the window
// stays open; the close is allowed once they are stopped. A file dialog
// open at that moment is closed as cancelled, so that its loop does not
// hold the quit. Before run() returns, the runner's workers are joined:
// nothing of the engine runs after the program's end.
//
// In automation mode (CORVANE_PLAYGROUND_LAUNCHER_TEST) the web view sits in
// a GtkOffscreenWindow: nothing appears on screen, but unlike a window that
// is never shown its timers run at full speed and it can be closed. Marks
// in the automation folder ask for the real window on the screen and the
// real file dialogs, for runs that press keys or meet a dialog as a person
// would.
#include "shell/window.h"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/env.h"
#include "base/json.h"
#include "engine/platform/platform.h"
#include "launcher/app.h"
#include "shell/automation.h"

namespace pg::embedded {
extern const std::string_view kPageIndex;
extern const std::string_view kPageScript;
extern const std::string_view kPageStyle;
extern const std::string_view kShellBridge;
}  // namespace pg::embedded

namespace pg::shell {

namespace {

constexpr char kTitle[] = "Corvane Playground";
constexpr int kWidth = 980;
constexpr int kHeight = 760;
constexpr int kMinWidth = 640;
constexpr int kMinHeight = 480;
constexpr char kScheme[] = "app";
constexpr char kPageUri[] = "app://launcher/index.html";
constexpr char kChannel[] = "corvane";
constexpr auto kWatchPeriod = std::chrono::seconds(2);
// How long a close in automation mode waits for the page's proof run to
// reach its end or a hold: a page stuck between steps must not hold the
// quit for ever.
constexpr auto kProofEndWait = std::chrono::seconds(120);

// Runs f on the main thread; from a worker, waits for its result.
template <class F>
auto onMain(F f) -> decltype(f()) {
  using R = decltype(f());
  if (g_main_context_is_owner(g_main_context_default())) return f();
  struct Job {
    F f;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(f), {}};
  auto result = job->done.get_future();
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<Job> owned(static_cast<Job*>(data));
        if constexpr (std::is_void_v<R>) {
          owned->f();
          owned->done.set_value();
        } else {
          owned->done.set_value(owned->f());
        }
        return G_SOURCE_REMOVE;
      },
      job);
  return result.get();
}

using launcher::pageText;

// Queues f on the main thread without waiting.
void later(std::function<void()> f) {
  auto* job = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string pageFile(std::string_view path, const char** type) {
  if (path == "/" || path == "/index.html") {
    *type = "text/html; charset=utf-8";
    return std::string(embedded::kPageIndex);
  }
  if (path == "/app.js") {
    *type = "text/javascript; charset=utf-8";
    return std::string(embedded::kPageScript);
  }
  if (path == "/style.css") {
    *type = "text/css; charset=utf-8";
    return std::string(embedded::kPageStyle);
  }
  *type = nullptr;
  return "";
}

class Window final : public launcher::Host {
 public:
  Window(launcher::App& app, std::string test) : app_(app), auto_(std::move(test)) {}

  int run(const std::string& id);

  // Host
  Status Copy(const std::string& text) override;
  void Emit(const std::string& name, const Json& payload) override;
  Result<std::string> OpenFile(const std::string& title) override;
  void Quit() override;
  Result<std::string> SaveFile(const std::string& title, const std::string& proposedName) override;

 private:
  // GApplication hooks
  static void onStartup(GApplication*, gpointer self);
  static void onActivate(GApplication*, gpointer self);
  static void onShutdown(GApplication*, gpointer self);

  void buildWindow();
  void makeView();
  void watchView();
  void makeToplevel();
  void watchToplevel();
  // The view's and the window's signals
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onPageProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer);
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* ev, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  void buildMenu();
  void followDarkPreference();
  void startWatcher();

  // Closing: every request passes through beforeClose.
  void requestClose();
  bool beforeClose();

  // The page bridge
  static void serveFile(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  std::string testCall(const std::string& method, const Json& args);
  std::string runFileChooser(const std::string& title, GtkFileChooserAction action,
                             const char* acceptLabel,
                             const std::function<void(GtkFileChooser*)>& setup);
  void cancelDialog();
  void deliver(const std::string& script);
  void pageReady();
  // Saves what the page shows as failure.png in the automation folder.
  void snapshotTo(const std::string& file);
  // Automation's own window, never on a screen, and its dialogs answered
  // from files, unless the automation folder asks for the real ones.
  bool offscreen() const { return auto_.active() && !auto_.onScreen(); }
  bool dialogsFromFiles() const { return auto_.active() && !auto_.realDialogs(); }

  launcher::App& app_;
  Automation auto_;
  GtkApplication* gapp_ = nullptr;
  std::atomic<bool> started_{false};  // start-up has run: events and quitting work
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  // Main thread only.
  bool ready_ = false;            // the page has subscribed to events
  std::vector<std::string> queue_;  // events waiting for the page
  unsigned generation_ = 0;       // counts page loads; replies to an older page are dropped
  bool closing_ = false;          // the shutdown has been started
  guint32 forwardedTime_ = 0;     // the Ctrl key last offered to the page
  guint forwardedKey_ = 0;

  GtkNativeDialog* dialog_ = nullptr;  // the file dialog open now
  GMainLoop* dialogLoop_ = nullptr;

  std::atomic<bool> finished_{false};  // the playgrounds are stopped: closing is allowed
  std::stop_source watchStop_;
  std::thread watcher_;
  std::thread shutdown_;  // stops the playgrounds for the close; joined before run() returns
  GDBusProxy* portal_ = nullptr;
};

// ---- Host --------------------------------------------------------------------

void Window::Emit(const std::string& name, const Json& payload) {
  if (!started_) return;
  std::string script = "window.corvane && window.corvane.deliver(" + pageText(Json(name)) + "," +
                       (payload.is_null() ? std::string("undefined") : pageText(payload)) + ");";
  later([this, script = std::move(script)] { deliver(script); });
}

void Window::Quit() {
  if (!started_) return;
  later([this] { requestClose(); });
}

Status Window::Copy(const std::string& text) {
  if (auto_.active()) return auto_.copy(text);
  onMain([&] {
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clip, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clip);
  });
  return ok();
}

// Runs a file chooser over the window and answers the chosen path, empty
// when the user cancelled or a quit closed it. `setup` adds what the one
// chooser needs. Main thread only.
std::string Window::runFileChooser(const std::string& title, GtkFileChooserAction action,
                                   const char* acceptLabel,
                                   const std::function<void(GtkFileChooser*)>& setup) {
  if (closing_ || dialog_) return "";
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
      title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, action, acceptLabel, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
  setup(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  // Its own loop rather than gtk_native_dialog_run, so that a quit can end
  // it (cancelDialog) whatever the dialog's implementation does.
  struct Running {
    GMainLoop* loop;
    gint response = GTK_RESPONSE_CANCEL;
  } running{g_main_loop_new(nullptr, FALSE)};
  gulong handler = g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer data) {
                                      auto* r = static_cast<Running*>(data);
                                      r->response = response;
                                      g_main_loop_quit(r->loop);
                                    }),
                                    &running);
  dialog_ = GTK_NATIVE_DIALOG(dlg);
  dialogLoop_ = running.loop;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  g_main_loop_run(running.loop);
  dialog_ = nullptr;
  dialogLoop_ = nullptr;
  g_signal_handler_disconnect(dlg, handler);
  std::string path;
  if (running.response == GTK_RESPONSE_ACCEPT && !closing_) {
    if (char* chosen = gtk_file_chooser_get_filename(chooser)) {
      path = chosen;
      g_free(chosen);
    }
  }
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dlg));
  g_main_loop_unref(running.loop);
  g_object_unref(dlg);
  return path;
}

void Window::cancelDialog() {
  if (!dialog_) return;
  gtk_native_dialog_hide(dialog_);
  if (dialogLoop_) g_main_loop_quit(dialogLoop_);
}

Result<std::string> Window::SaveFile(const std::string& title, const std::string& proposedName) {
  if (dialogsFromFiles()) return auto_.savePath(proposedName);
  return onMain([&]() -> std::string {
    return runFileChooser(title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save",
                          [&](GtkFileChooser* chooser) {
                            gtk_file_chooser_set_current_name(chooser, proposedName.c_str());
                            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
                            gtk_file_chooser_set_create_folders(chooser, TRUE);
                          });
  });
}

Result<std::string> Window::OpenFile(const std::string& title) {
  if (dialogsFromFiles()) return auto_.openPath();
  return onMain([&]() -> std::string {
    return runFileChooser(title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
                          [](GtkFileChooser* chooser) {
                            GtkFileFilter* filter = gtk_file_filter_new();
                            gtk_file_filter_set_name(filter,
                                                     "Playground exports (*.corvane-playground)");
                            gtk_file_filter_add_pattern(filter, "*.corvane-playground");
                            gtk_file_chooser_add_filter(chooser, filter);
                          });
  });
}

// ---- events to the page --------------------------------------------------------

void Window::deliver(const std::string& script) {
  if (!view_ || !ready_) {
    queue_.push_back(script);
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void Window::pageReady() {
  ready_ = true;
  auto waiting = std::move(queue_);
  queue_.clear();
  for (auto& s : waiting) deliver(s);
}

// ---- calls from the page ---------------------------------------------------------

// The automation object's calls: quick file reads and appends, answered on
// the main thread.
std::string Window::testCall(const std::string& method, const Json& args) {
  auto arg = [&](size_t i) -> std::string {
    if (!args.is_array() || i >= args.size()) return "";
    return args[i].is_string() ? args[i].get<std::string>() : pageText(args[i]);
  };
  if (method == "Script") return pageText(Json(auto_.script()));
  if (method == "Signal") return pageText(Json(auto_.signal(arg(0))));
  if (method == "Trace") {
    auto_.trace(arg(0));
    // The page as it was when a step failed, for whoever reads the trace:
    // the run's own screenshot, since the automation window is never on
    // a screen.
    if (arg(0).starts_with("{\"failed\"")) snapshotTo(auto_.folder() + "/failure.png");
    return "null";
  }
  // The proof run's screenshots: the offscreen window at a size, then the
  // page as drawn, into shot-<name>.png (a-z, 0-9 and "-" only).
  if (method == "Size") {
    int w = std::atoi(arg(0).c_str());
    int h = std::atoi(arg(1).c_str());
    if (window_ && w >= kMinWidth && h >= kMinHeight && w <= 4096 && h <= 4096) {
      gtk_widget_set_size_request(window_, w, h);
      gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
      gtk_window_resize(GTK_WINDOW(window_), w, h);
    }
    return "null";
  }
  if (method == "Shot") {
    std::string name = arg(0);
    bool good = !name.empty() && name.size() <= 64 &&
                name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
    if (good) snapshotTo(auto_.folder() + "/shot-" + name + ".png");
    return good ? "true" : "false";
  }
  return pageText(Json{{"ok", false}, {"code", 1}, {"error", "error"}, {"message", "unknown call Test." + method}});
}

void Window::snapshotTo(const std::string& target) {
  if (!view_ || !auto_.active()) return;
  auto* path = new std::string(target);
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> file(static_cast<std::string*>(data));
        cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!shot) return;
        cairo_surface_write_to_png(shot, file->c_str());
        cairo_surface_destroy(shot);
      },
      path);
}

gboolean Window::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* self = static_cast<Window*>(data);
  char* raw = jsc_value_to_string(value);
  Json msg = Json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (!msg.is_object() || !msg.value("object", Json()).is_string() || !msg.value("method", Json()).is_string()) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  std::string object = msg["object"].get<std::string>();
  std::string method = msg["method"].get<std::string>();
  if (object == "shell" && method == "ready") {
    self->pageReady();
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "null");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  Json args = msg.value("args", Json::array());
  if (!args.is_array()) args = Json::array();
  if (object != "App") {
    std::string answer = object == "Test" ? self->testCall(method, args)
                                          : pageText(Json{{"ok", false},
                                                          {"code", 1},
                                                          {"error", "error"},
                                                          {"message", "unknown call " + object + "." + method}});
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  unsigned generation = self->generation_;
  // A proof run's trace follows each action's call (the page asks for
  // Overview too often to be worth a line): received, then handed back.
  Json number = msg.value("call", Json());
  bool traced = self->auto_.active() && method != "Overview";
  std::string named = traced ? method : "";
  if (traced) self->auto_.trace(pageText(Json{{"travel", {{"received", method}, {"call", number}}}}));
  self->app_.Submit(std::move(method), std::move(args), [self, reply, ctx, generation, named, number](Json record) {
    std::string answer = pageText(record);
    later([self, reply, ctx, generation, named, number, answer = std::move(answer)] {
      bool current = generation == self->generation_;
      if (!named.empty()) {
        self->auto_.trace(
            pageText(Json{{"travel", {{"answering", named}, {"call", number}, {"current", current}}}}));
      }
      // A page loaded since the call has no promise waiting for it.
      JSCValue* v = jsc_value_new_string(ctx, current ? answer.c_str() : "null");
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
  return TRUE;
}

void Window::serveFile(WebKitURISchemeRequest* request, gpointer) {
  const char* type = nullptr;
  std::string body = pageFile(webkit_uri_scheme_request_get_path(request), &type);
  if (!type) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                              webkit_uri_scheme_request_get_uri(request));
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the window ------------------------------------------------------------------

void Window::buildWindow() {
  makeView();
  watchView();
  makeToplevel();
  watchToplevel();
  webkit_web_view_load_uri(view_, kPageUri);
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// The web view: the page served from memory under app://, and the bridge's
// script and message channel.
void Window::makeView() {
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(ctx, kScheme, &Window::serveFile, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(&Window::onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  std::string bridge(embedded::kShellBridge);
  const char* allow[] = {"app://launcher/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content,
                                       nullptr));
  g_object_unref(content);
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The offscreen window has no screen and so no graphics card: composited,
  // each frame of a busy card went through software GL, most of a core.
  if (offscreen()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

// The page is the application: it never navigates anywhere else, and a
// new load starts a new page generation with its events queued again.
gboolean Window::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* req =
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  std::string_view uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with("app://launcher/")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void Window::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->ready_ = false;
    self->generation_++;
  }
}

// A crashed page process would leave a blank window: load the page again.
// A proof run's page then begins again, which its trace says.
void Window::onPageProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason why, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (self->auto_.active()) {
    const char* reason = why == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended for its memory or by request";
    self->auto_.trace(pageText(Json{{"travel", {{"page process", reason}}}}));
  }
  webkit_web_view_load_uri(view, kPageUri);
}

void Window::watchView() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::onDecidePolicy), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::onLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Window::onPageProcessGone), this);
}

// The top-level window around the view: on screen, or offscreen for the
// automation runs.
void Window::makeToplevel() {
  if (offscreen()) {
    window_ = gtk_offscreen_window_new();
    gtk_window_set_application(GTK_WINDOW(window_), gapp_);
  } else {
    window_ = gtk_application_window_new(gapp_);
  }
  gtk_window_set_title(GTK_WINDOW(window_), kTitle);
  gtk_window_set_icon_name(GTK_WINDOW(window_), kApplicationId.data());
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (offscreen()) gtk_widget_set_size_request(window_, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

gboolean Window::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  return static_cast<Window*>(data)->beforeClose() ? FALSE : TRUE;
}

// The application's shortcuts would take Control keys before the page
// sees them: offer each to the page first, and let a key the page left
// unhandled (WebKit sends it back, same time and key) reach the shortcuts.
gboolean Window::onKeyPress(GtkWidget*, GdkEventKey* ev, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (!(ev->state & GDK_CONTROL_MASK) || !gtk_widget_has_focus(GTK_WIDGET(self->view_))) {
    return FALSE;
  }
  if (ev->time == self->forwardedTime_ && ev->keyval == self->forwardedKey_) {
    self->forwardedTime_ = 0;
    self->forwardedKey_ = 0;
    return FALSE;
  }
  self->forwardedTime_ = ev->time;
  self->forwardedKey_ = ev->keyval;
  gtk_widget_event(GTK_WIDGET(self->view_), reinterpret_cast<GdkEvent*>(ev));
  return TRUE;
}

// Once the window is gone, a late close request, event or second launch
// must find no window rather than a freed one.
void Window::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->ready_ = false;
}

void Window::watchToplevel() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::onDeleteEvent), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&Window::onKeyPress), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Window::onDestroy), this);
}

void Window::buildMenu() {
  static const std::pair<const char*, const char*> kEdit[] = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  auto addAction = [this](const char* name, GCallback cb, gpointer data) {
    GSimpleAction* a = g_simple_action_new(name, nullptr);
    g_signal_connect(a, "activate", cb, data);
    g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(a));
    g_object_unref(a);
  };
  addAction("delete-all", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
              auto* self = static_cast<Window*>(data);
              if (self->started_) self->Emit("menu", Json("delete-all"));
            }),
            this);
  addAction("quit", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
              auto* self = static_cast<Window*>(data);
              if (self->started_) self->requestClose();
            }),
            this);
  // The edit commands act on the page; each action carries its command.
  for (const auto& [name, command] : kEdit) {
    GSimpleAction* a = g_simple_action_new(name, nullptr);
    g_object_set_data(G_OBJECT(a), "pg-window", this);
    g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer cmd) {
                       auto* self = static_cast<Window*>(g_object_get_data(G_OBJECT(action), "pg-window"));
                       if (self->view_) {
                         webkit_web_view_execute_editing_command(self->view_, static_cast<const char*>(cmd));
                       }
                     }),
                     const_cast<char*>(command));
    g_action_map_add_action(G_ACTION_MAP(gapp_), G_ACTION(a));
    g_object_unref(a);
  }

  GMenu* bar = g_menu_new();
  GMenu* appMenu = g_menu_new();
  GMenu* first = g_menu_new();
  g_menu_append(first, "Delete All Playgrounds…", "app.delete-all");
  GMenu* last = g_menu_new();
  g_menu_append(last, "Quit Corvane Playground", "app.quit");
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(first));
  g_menu_append_section(appMenu, nullptr, G_MENU_MODEL(last));
  g_menu_append_submenu(bar, "Corvane Playground", G_MENU_MODEL(appMenu));

  GMenu* editMenu = g_menu_new();
  GMenu* history = g_menu_new();
  g_menu_append(history, "_Undo", "app.undo");
  g_menu_append(history, "_Redo", "app.redo");
  GMenu* clip = g_menu_new();
  g_menu_append(clip, "Cu_t", "app.cut");
  g_menu_append(clip, "_Copy", "app.copy");
  g_menu_append(clip, "_Paste", "app.paste");
  GMenu* select = g_menu_new();
  g_menu_append(select, "Select _All", "app.select-all");
  g_menu_append_section(editMenu, nullptr, G_MENU_MODEL(history));
  g_menu_append_section(editMenu, nullptr, G_MENU_MODEL(clip));
  g_menu_append_section(editMenu, nullptr, G_MENU_MODEL(select));
  g_menu_append_submenu(bar, "_Edit", G_MENU_MODEL(editMenu));
  gtk_application_set_menubar(gapp_, G_MENU_MODEL(bar));
  for (GMenu* m : {bar, appMenu, first, last, editMenu, history, clip, select}) g_object_unref(m);

  auto accels = [this](const char* action, std::initializer_list<const char*> keys) {
    std::vector<const char*> list(keys);
    list.push_back(nullptr);
    gtk_application_set_accels_for_action(gapp_, action, list.data());
  };
  accels("app.quit", {"<Control>q"});
  accels("app.undo", {"<Control>z"});
  accels("app.redo", {"<Control><Shift>z"});
  accels("app.cut", {"<Control>x"});
  accels("app.copy", {"<Control>c"});
  accels("app.paste", {"<Control>v"});
  accels("app.select-all", {"<Control>a"});
}

// The desktop's light or dark choice, read from the settings portal
// (org.freedesktop.appearance color-scheme: 1 prefers dark) and followed
// while the application runs. Without a portal GTK's own setting stays.
void Window::followDarkPreference() {
  auto apply = [](GVariant* value) {
    // The portal wraps the value in one or two variants depending on the call.
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(v);
      g_variant_unref(v);
      v = inner;
    }
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", g_variant_get_uint32(v) == 1,
                   nullptr);
    }
    g_variant_unref(v);
  };
  portal_ = g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SESSION,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START | G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES),
      nullptr, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      nullptr, nullptr);
  if (!portal_) return;
  GVariant* answer =
      g_dbus_proxy_call_sync(portal_, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                             G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
  if (answer) {
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    if (value) {
      apply(value);
      g_variant_unref(value);
    }
    g_variant_unref(answer);
  }
  g_signal_connect(portal_, "g-signal",
                   G_CALLBACK(+[](GDBusProxy*, const char*, const char* signal, GVariant* params, gpointer) {
                     if (std::string_view(signal) != "SettingChanged") return;
                     const char* ns = nullptr;
                     const char* key = nullptr;
                     GVariant* value = nullptr;
                     g_variant_get(params, "(&s&sv)", &ns, &key, &value);
                     if (value && std::string_view(ns) == "org.freedesktop.appearance" &&
                         std::string_view(key) == "color-scheme" && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
                       g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                                    g_variant_get_uint32(value) == 1, nullptr);
                     }
                     if (value) g_variant_unref(value);
                   }),
                   nullptr);
}

void Window::startWatcher() {
  auto exe = platform::executablePath();
  if (!exe) return;  // no watcher: the application runs without one
  watcher_ = std::thread([this, path = *exe, stop = watchStop_.get_token()] { app_.Watch(path, kWatchPeriod, stop); });
}

// ---- closing ---------------------------------------------------------------------

void Window::requestClose() {
  // A dialog's loop would hold the close until somebody answers it.
  cancelDialog();
  if (window_) {
    gtk_window_close(GTK_WINDOW(window_));
  } else if (!beforeClose()) {
    // No window (yet or any more): the shutdown runs all the same, and its
    // end asks again.
  } else if (gapp_) {
    g_application_quit(G_APPLICATION(gapp_));
  }
}

// Answers whether the window may close now.
bool Window::beforeClose() {
  if (finished_) return true;
  cancelDialog();
  if (closing_) return false;
  closing_ = true;
  Emit("quitting", Json(""));
  shutdown_ = std::thread([this] {
    app_.Shutdown();
    if (auto_.active()) {
      auto t0 = std::chrono::steady_clock::now();
      bool rest = auto_.waitUntilAtRest(kProofEndWait);
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      auto_.trace(pageText(Json{{"travel", {{"closing", rest ? "the page's run at rest" : "the page still between steps"},
                                            {"waitedMs", waited.count()}}}}));
    }
    finished_ = true;
    watchStop_.request_stop();
    later([this] { requestClose(); });
  });
  return false;
}

// ---- application hooks -------------------------------------------------------------

void Window::onStartup(GApplication*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->started_ = true;
  self->buildMenu();
  self->followDarkPreference();
  self->startWatcher();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, +[](gpointer d) -> gboolean {
      static_cast<Window*>(d)->requestClose();
      return G_SOURCE_CONTINUE;
    }, self);
  }
}

void Window::onActivate(GApplication*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (self->finished_) return;  // closing: no window is made again
  if (!self->window_) {
    self->buildWindow();
    return;
  }
  // A second launch: bring the running window back. An offscreen window is
  // never on screen (and GTK cannot present one).
  if (self->offscreen()) return;
  gtk_window_deiconify(GTK_WINDOW(self->window_));
  gtk_window_present(GTK_WINDOW(self->window_));
}

void Window::onShutdown(GApplication*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->app_.Shutdown();
  self->watchStop_.request_stop();
  if (self->watcher_.joinable()) self->watcher_.join();
  if (self->portal_) g_object_unref(self->portal_);
}

int Window::run(const std::string& id) {
  gapp_ = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gapp_, "startup", G_CALLBACK(&Window::onStartup), this);
  g_signal_connect(gapp_, "activate", G_CALLBACK(&Window::onActivate), this);
  g_signal_connect(gapp_, "shutdown", G_CALLBACK(&Window::onShutdown), this);
  // GLib rejects options it does not know, so the shell sees no arguments.
  char prog[] = "corvane-playground";
  char* argv[] = {prog, nullptr};
  int status = g_application_run(G_APPLICATION(gapp_), 1, argv);
  if (shutdown_.joinable()) shutdown_.join();
  // The runner's last calls may still wait for the main thread (a clipboard,
  // a dialog): keep serving it until every worker has ended.
  std::atomic<bool> joined{false};
  std::thread joiner([this, &joined] {
    app_.joinRunner();
    joined = true;
    g_main_context_wakeup(nullptr);
  });
  while (!joined) g_main_context_iteration(nullptr, TRUE);
  joiner.join();
  g_object_unref(gapp_);
  gapp_ = nullptr;
  return status;
}

}  // namespace

Status run(const std::string& root, const std::string& home) {
  // A desktop's own display only. GTK otherwise falls back to its
  // browser-served backend when there is none, and that backend makes a
  // cache folder in the user's home (GLib's stand-in for a missing
  // XDG_RUNTIME_DIR) before it fails: a start that cannot open a window
  // must leave nothing behind.
  gdk_set_allowed_backends("wayland,x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(Error::plain("the window cannot open: there is no display (DISPLAY or WAYLAND_DISPLAY)"));
  }
  // Replies queued for the main loop may still name the window when it has
  // gone, so the application object and the window outlive run(); no thread
  // of theirs does.
  auto* app = new launcher::App(root, home);
  auto* window = new Window(*app, getenvStr("CORVANE_PLAYGROUND_LAUNCHER_TEST"));
  app->setHost(window);
  int status = window->run(applicationId(getenvStr("CORVANE_PLAYGROUND_LAUNCHER_INSTANCE")));
  if (status != 0) return fail(Error::plain("the window did not run (status " + std::to_string(status) + ")"));
  return ok();
}

}  // namespace pg::shell
