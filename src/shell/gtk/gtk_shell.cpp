// The window shell over GTK 3 and WebKitGTK 4.1. GTK is touched on the main thread only; every
// Window operation called from another thread is posted there.
#include <atomic>
#include <clocale>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/assets.h"
#include "shell/instance.h"
#include "shell/shell.h"
#include "support/embedded.h"
#include "support/files.h"

namespace lorvane::shell {

namespace {

constexpr const char* kScheme = "lorvane";
// Both checks for our own page compare against this prefix. Its closing slash matters: without it,
// a host that merely begins with "app" would match too.
constexpr std::string_view kOrigin = "lorvane://app/";

// Defines the transport that bridge.js expects, over the "lorvane" script message handler.
constexpr const char* kTransportScript = R"js(
window.__lorvaneTransport = {
  hub: null,
  attach(hub) { this.hub = hub; },
  send(id, path, body) {
    window.webkit.messageHandlers.lorvane.postMessage(JSON.stringify({ id, path, body }));
  },
};
)js";

// Copies the page's console and uncaught errors to the "lorvaneConsole" handler.
constexpr const char* kConsoleScript = R"js(
(function () {
  const show = (a) => {
    if (typeof a === 'string') return a;
    if (a instanceof Error) return a.stack || String(a);
    try { return JSON.stringify(a); } catch (e) { return String(a); }
  };
  const post = (level, args) => {
    try { window.webkit.messageHandlers.lorvaneConsole.postMessage(level + ': ' + args.map(show).join(' ')); } catch (e) {}
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = (...args) => { post(level, args); original(...args); };
  }
  window.addEventListener('error', (e) => post('error', [String(e.message) + ' at ' + e.filename + ':' + e.lineno]));
  window.addEventListener('unhandledrejection', (e) => post('error', ['unhandled rejection: ' + show(e.reason)]));
})();
)js";

void logLine(const std::string& text) { std::fprintf(stderr, "lorvane: %s\n", text.c_str()); }

bool isWebUrl(const std::string& url) {
  // The address must parse, carry a non-empty host and use http or https in any letter case; a
  // mailto address fails on both host and scheme.
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  bool ok = scheme && host && *host &&
            (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  g_uri_unref(uri);
  return ok;
}

// Holds the window and the web view and carries work between threads. Page requests and the close
// check run on detached threads and come back to the main loop through post; callers on other
// threads that need an answer wait in callOnMain. pending_ counts this unfinished work, and once
// the main loop has ended run() keeps iterating until the count is 0, because the threads use this
// object and the callbacks.
class GtkShell final : public Window {
 public:
  // Options and callbacks are kept by reference and must outlive the shell. Construct it on the
  // thread that will run GTK, since callOnMain compares against the thread id taken here.
  GtkShell(const Options& options, const Callbacks& callbacks)
      : options_(options), callbacks_(callbacks), mainThread_(std::this_thread::get_id()) {}

  Result<int> run();

  void messageBox(const std::string& title, const std::string& text) override {
    callOnMain<bool>(false, [&] {
      // The text goes in as an argument to "%s" because that parameter is a printf format: a
      // percent sign in the text would otherwise be read as a conversion. gtk_dialog_run turns a
      // nested main loop, so posted work goes on while the box is open.
      GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                              GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(box), title.c_str());
      gtk_dialog_run(GTK_DIALOG(box));
      gtk_widget_destroy(box);
      return true;
    });
  }

  std::optional<std::string> saveFileDialog(const std::string& title, const std::string& suggestedName) override {
    return callOnMain<std::optional<std::string>>(std::nullopt, [&]() -> std::optional<std::string> {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                      "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                      nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      // Without this, GTK would return the name of an existing file without asking the user.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!suggestedName.empty()) gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
      std::optional<std::string> chosen;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The name is null when the chosen place has no local path; the result then stays empty,
        // as after a cancel. Otherwise it is a GLib allocation, copied before it is freed.
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
          chosen = name;
          g_free(name);
        }
      }
      gtk_widget_destroy(dialog);
      return chosen;
    });
  }

  // Does not wait for the dialog: the page's print request returns at once.
  void print() override {
    post([this] {
      // Work posted earlier can still run in the final loop of run(), after the window is
      // destroyed, so closed_ is tested here and not when posting.
      if (closed_) return;
      WebKitPrintOperation* op = webkit_print_operation_new(view_);
      // Printing goes on after the dialog returns, so the operation is released by its "finished"
      // signal. When the user does not choose to print, it is released below instead.
      g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer) { g_object_unref(o); }),
                       nullptr);
      if (webkit_print_operation_run_dialog(op, GTK_WINDOW(window_)) != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT)
        g_object_unref(op);
    });
  }

  void showAndRaise() override {
    post([this] {
      if (closed_) return;
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_widget_show_all(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  // Only web addresses go to the browser: a file path or another scheme could make the default
  // handler open or run something local.
  void openUrl(const std::string& url) override {
    if (!isWebUrl(url)) {
      logLine("not opening " + url + ": not an http or https address");
      return;
    }
    // The closure holds its own copy of the address, as the caller may return before the main loop
    // gets to it.
    post([url] {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        logLine("cannot open " + url + ": " + (error ? error->message : "unknown error"));
        g_clear_error(&error);
      }
    });
  }

  void sendEvent(const std::string& name, const Json& payload) override {
    // Name and payload are written as JSON, which the script reads as literals. The && chain makes
    // the script do nothing while the page has no hub attached, so an event sent too early is
    // dropped, not queued.
    std::string script = "window.__lorvaneTransport && window.__lorvaneTransport.hub && "
                         "window.__lorvaneTransport.hub.emit(" +
                         dumpSafe(Json(name)) + ", " + dumpSafe(payload) + ");";
    post([this, script = std::move(script)] { evaluate(script); });
  }

  void quit() override {
    // Ends the loop without asking mayClose; only the window's close request does that.
    post([] { gtk_main_quit(); });
  }

 private:
  // Runs `fn` on the main thread (now, when called there), the GTK main loop, counted so that
  // the loop keeps turning until every posted piece has run.
  void post(std::function<void()> fn) {
    // GLib takes a plain function and a pointer, so the closure moves to the heap and the destroy
    // notify deletes it after its single run. This function does not touch pending_: a caller
    // whose work must run before run() returns has to raise the count itself.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs `fn` on the main thread and waits for its value; `fallback` once the window is gone.
  template <class T, class F>
  T callOnMain(T fallback, F&& fn) {
    // Waiting here on the main thread would block the very loop that has to run fn, so fn is
    // called directly.
    if (std::this_thread::get_id() == mainThread_) return closed_ ? fallback : fn();
    if (closed_) return fallback;
    std::promise<T> done;
    auto value = done.get_future();
    // Counted before posting, so that the final loop in run() still runs this piece; otherwise the
    // waiting thread could block for ever.
    ++pending_;
    // Capturing by reference works because this frame stays in place until the value is set.
    // closed_ is tested again since the loop may have ended in the meantime; the waiter then gets
    // the fallback.
    post([&] {
      done.set_value(closed_ ? fallback : fn());
      --pending_;
    });
    return value.get();
  }

  void evaluate(const std::string& script) {
    if (closed_) return;
    // No completion callback is given, so the script's result is dropped and a failure is not
    // reported to the caller.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  bool fromOurPage() const {
    // This is the address the view shows now, not one carried by the message; a null address
    // counts as not ours.
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && std::string_view(uri).starts_with(kOrigin);
  }

  void onRequestMessage(WebKitJavascriptResult* message);
  void onConsoleMessage(WebKitJavascriptResult* message);
  void onCloseRequest();
  void onRaiseRequest();
  static void serveAsset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self);

  const Options& options_;
  const Callbacks& callbacks_;
  std::thread::id mainThread_;
  // Both are set in run() and used on the main thread. The window holds the view as its child, so
  // neither may be used after the window is destroyed.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> closed_{false};   // the run loop has ended: no more GTK work
  std::atomic<int> pending_{0};       // requests, close checks and waits not yet settled
  bool started_ = false;              // `started` has run; main thread only
  bool raiseWaiting_ = false;         // a second launch came before `started`; main thread only
  bool closeCheckRunning_ = false;    // main thread only
};

std::string messageText(WebKitJavascriptResult* message) {
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  // A message that is not a string reads as empty text. The value belongs to the message and is
  // not released here, unlike the converted text.
  if (!jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

void GtkShell::onRequestMessage(WebKitJavascriptResult* message) {
  // The bridge is injected into every document; only our own page may reach the back end.
  if (!fromOurPage()) {
    logLine("ignored a request from a page that is not Lorvane's");
    return;
  }
  auto parsed = parseJson(messageText(message));
  // The object test comes first because the lookups by key need an object. The body must be a
  // string too: it is handed to the handler as text, not parsed here.
  if (!parsed || !parsed->is_object() || !(*parsed)["id"].is_string() || !(*parsed)["path"].is_string() ||
      !(*parsed)["body"].is_string()) {
    logLine("ignored a malformed page request");
    return;
  }
  std::string id = (*parsed)["id"], path = (*parsed)["path"], body = (*parsed)["body"];
  // Raised before the thread starts, so that run() cannot see 0 while a request is under way, and
  // lowered only when its reply has been handled on the main thread.
  ++pending_;
  // A thread for each request keeps the main loop free, so a handler may itself call messageBox or
  // saveFileDialog, which wait for that loop. Requests can finish out of order; the id ties a
  // reply to its call.
  std::thread([this, id = std::move(id), path = std::move(path), body = std::move(body)] {
    Result<Json> reply = fail("no request handler");
    // An exception that left the thread function would terminate the whole program, so each one
    // becomes a failed reply and the page still gets an answer.
    try {
      if (callbacks_.request) reply = callbacks_.request(path, body);
    } catch (const std::exception& e) {
      reply = fail(e.what());
    } catch (...) {
      reply = fail("unexpected failure");
    }
    // settle receives the id, a success flag and then the value or the error text, for example
    // settle("7", true, {"a":1}) or settle("7", false, "not found").
    std::string script = "window.__lorvaneTransport && window.__lorvaneTransport.hub && "
                         "window.__lorvaneTransport.hub.settle(" + dumpSafe(Json(id)) + ", " +
                         (reply ? "true, " + dumpSafe(*reply) : "false, " + dumpSafe(Json(reply.error().message))) +
                         ");";
    post([this, script = std::move(script)] {
      // evaluate does nothing once closed_ is set, but the count must go down all the same or
      // run() would never return.
      evaluate(script);
      --pending_;
    });
  }).detach();
}

void GtkShell::onConsoleMessage(WebKitJavascriptResult* message) {
  std::fprintf(stderr, "console.%s\n", messageText(message).c_str());
}

// The guard may wait on a message box, which needs the main loop turning: it runs on its own
// thread, and the window closes when it answers yes.
void GtkShell::onCloseRequest() {
  // Further close requests are ignored while the guard is still deciding, so it is not asked twice
  // at once.
  if (closeCheckRunning_) return;
  closeCheckRunning_ = true;
  ++pending_;
  std::thread([this] {
    // With no guard the window closes; a guard that throws a std::exception keeps it open.
    bool close = true;
    try {
      if (callbacks_.mayClose) close = callbacks_.mayClose();
    } catch (const std::exception& e) {
      logLine(std::string("close guard failed: ") + e.what());
      close = false;
    }
    post([this, close] {
      // Reset for either answer, so that after a refusal the next close request asks again. A yes
      // only ends the main loop; run() then destroys the window.
      closeCheckRunning_ = false;
      --pending_;
      if (close && !closed_) gtk_main_quit();
    });
  }).detach();
}

void GtkShell::onRaiseRequest() {
  if (closed_) return;
  if (!started_) {
    // Only noted for now; run() calls this method again once the started callback has returned.
    raiseWaiting_ = true;
    return;
  }
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  logLine("window raised for a second launch");
}

void GtkShell::serveAsset(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  // loadAsset expects a decoded path, so "%2e%2e" must become ".." before its segment check. A
  // malformed escape such as "%zz" decodes to null and is answered as not found.
  char* decoded = g_uri_unescape_string(rawPath ? rawPath : "/", nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  auto asset = decoded ? loadAsset(self->options_.assetRoot, path) : fail("not found");
  int status = 200;
  std::string bytes, type;
  if (asset) {
    bytes = std::move(asset->bytes);
    type = asset->mimeType;
  } else {
    // Read errors also go out as a 404 with their message as plain text, so the request is
    // finished in either case.
    status = 404;
    bytes = asset.error().message;
    type = "text/plain; charset=utf-8";
  }
  gsize size = bytes.size();
  // g_bytes_new copies the data, so the stream does not depend on the local string. The unref
  // calls at the end drop only this function's references, and WebKit can go on reading.
  GBytes* gbytes = g_bytes_new(bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// The view shows only our page: other web addresses open in the user's browser instead, where
// the bridge to the back end is not.
gboolean GtkShell::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // FALSE leaves the decision to WebKit's default handling, here for response checks and below for
  // our own page.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  bool ours = target.starts_with(kOrigin) || target == "about:blank";
  // Our own address may load in this view but not in a new window: that case is refused below and,
  // not being a web address, opens nowhere else.
  if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Requiring a user gesture keeps a page script from opening the browser without a click or key
  // press.
  if (isWebUrl(target) && webkit_navigation_action_is_user_gesture(action)) self->openUrl(target);
  return TRUE;
}

Result<int> GtkShell::run() {
  auto folder = runtimeFolder();
  if (!folder) return fail(folder.error().message);
  auto lock = InstanceLock::acquire(*folder, options_.instanceId);
  if (!lock) return fail(lock.error().message);
  // An empty lock without an error ends the run as a success, before GTK is initialised and before
  // any window appears.
  if (!*lock) return 0;

  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // GTK adopts the user's locale for its own texts; numbers in files and replies must keep "."
  // as the decimal point whatever the locale, so number reading stays in the C locale.
  std::setlocale(LC_NUMERIC, "C");
  if (options_.dataDir.empty()) return fail("no folder for the web view's data");
  std::filesystem::path dataDir = options_.dataDir;
  if (auto made = makeFolders(dataDir / "data"); !made) return fail(made.error().message);
  if (auto made = makeFolders(dataDir / "cache"); !made) return fail(made.error().message);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (dataDir / "data").c_str(), "base-cache-directory", (dataDir / "cache").c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The callback gets this pointer with no destroy notify, so the shell must stay in place for as
  // long as the view can ask for assets.
  webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::serveAsset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // As a secure scheme, the page's content does not count as insecure; CORS-enabled, it can
  // receive cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The signal is connected before the handler is registered, so that no message can arrive
  // unheard in between.
  g_signal_connect(content, "script-message-received::lorvane",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* m, gpointer self) {
                     static_cast<GtkShell*>(self)->onRequestMessage(m);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, "lorvane");
  auto addScript = [content](const std::string& source) {
    // Injected into the top frame only and ahead of the page's own scripts, so the transport
    // exists when they first look for it.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // Added before the bridge, so that the bridge's own console output and errors are echoed too.
  if (options_.echoConsole) {
    g_signal_connect(content, "script-message-received::lorvaneConsole",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* m, gpointer self) {
                       static_cast<GtkShell*>(self)->onConsoleMessage(m);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, "lorvaneConsole");
    addScript(kConsoleScript);
  }
  auto bridge = support::embedded("src/shell/bridge.js");
  if (!bridge) return fail("the page bridge is missing from this build");
  addScript(std::string(kTransportScript) + "\n" + std::string(*bridge));

  // The context and the content manager can be given to a view only at construction, hence
  // g_object_new. The view takes its own references, and ours are dropped below.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  // The same colour as in the window's CSS below; keep the two in step, or the window shows two
  // shades before the page paints.
  GdkRGBA background{26 / 255.0, 29 / 255.0, 35 / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decidePolicy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.minWidth;
  hints.min_height = options_.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(26, 29, 35); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->onCloseRequest();
                     // TRUE stops GTK from destroying the window at once; the close check decides
                     // later.
                     return TRUE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     // run() sets closed_ before it destroys the window, so gtk_main_quit is not
                     // called with no loop running. Destruction by other means does end the loop.
                     if (!shell->closed_) gtk_main_quit();
                   }),
                   this);

  (*lock)->onShow([this] { post([this] { onRaiseRequest(); }); });
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "index.html").c_str());
  gtk_widget_show_all(window_);

  // The load begun above reports back through the main loop, so started runs before page requests
  // are handled, unless it turns the loop itself by showing a dialog.
  if (callbacks_.started) callbacks_.started(*this);
  started_ = true;
  // Handles a second launch noted while started was turning the loop; started_ is now true, so the
  // call raises the window.
  if (raiseWaiting_) onRaiseRequest();

  gtk_main();

  // Requests still being served hold on to the page and to the back end: let them finish (their
  // replies are dropped) before the caller closes what they use.
  closed_ = true;
  (*lock)->onShow(nullptr);
  // Pieces that still run in the loop below see closed_ already set and leave the destroyed window
  // and view alone.
  gtk_widget_destroy(window_);
  while (pending_ > 0) g_main_context_iteration(nullptr, TRUE);
  // pending_ is 0 here, so no request, close check or counted wait is left unsettled.
  return 0;
}

}  // namespace

Result<int> run(const Options& options, const Callbacks& callbacks) {
  // The shell lives in this stack frame, so its threads must have settled before run() returns.
  GtkShell shell(options, callbacks);
  return shell.run();
}

}  // namespace lorvane::shell
