// The window shell: one window hosting the page, behind this interface so that another platform's
// shell can take the GTK one's place.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/json.h"
#include "support/result.h"

namespace lorvane::shell {

// Operations on the running window. Every method may be called from any thread; those that
// show a dialog block the calling thread until the user dismisses it.
class Window {
 public:
  virtual ~Window() = default;
  // An information box with an OK button.
  virtual void messageBox(const std::string& title, const std::string& text) = 0;
  // Asks where to save a file; nothing when the user cancels.
  virtual std::optional<std::string> saveFileDialog(const std::string& title,
                                                    const std::string& suggestedName) = 0;
  // Opens the print dialog for the page.
  virtual void print() = 0;
  // Un-minimises the window and brings it to the front.
  virtual void showAndRaise() = 0;
  // Opens `url` in the user's default browser.
  virtual void openUrl(const std::string& url) = 0;
  // Delivers a named event to the page's `window.lorvane.on(name, fn)` listeners.
  virtual void sendEvent(const std::string& name, const Json& payload) = 0;
  // Ends the run loop; `run` then returns.
  virtual void quit() = 0;
};

struct Options {
  std::string title = "Lorvane";
  int width = 1360, height = 900, minWidth = 820, minHeight = 600;
  // Folder whose files replace the embedded page (a test seam); empty serves the embedded files.
  std::string assetRoot;
  // Folder for the web view's website data (local storage, caches).
  std::string dataDir;
  // Single-instance identifier.
  std::string instanceId = "a1594cb1-b221-41ac-948e-f3c3bfc64fc5";
  // Copy the page's console messages to standard error (a test seam).
  bool echoConsole = false;
};

struct Callbacks {
  // Serves one page request of window.lorvane.request(path, bodyText); called off the main
  // thread, possibly several at once. The page's promise settles on the main thread: resolved
  // with the reply, or rejected with an Error whose message is the error's text.
  std::function<Result<Json>(const std::string& path, const std::string& body)> request;
  // The close guard: true lets the window close. Runs on its own thread (it may wait for a
  // message box); further close requests are ignored until it answers.
  std::function<bool()> mayClose;
  // Called once the window exists, with the handle that stays valid until `run` returns.
  std::function<void(Window&)> started;
};

// Runs the window until it closes, then waits for page requests still being served. Single
// instance: when another copy already runs (a lock file and a socket named by
// `options.instanceId` in $XDG_RUNTIME_DIR, else in a private folder of ours under $TMPDIR or
// /tmp), asks it to show its window and returns 0 at once; the running copy logs a line on
// standard error each time it is raised. Returns a failure when the runtime folder is unsafe, the
// running copy does not answer, or the display or window cannot be opened.
Result<int> run(const Options& options, const Callbacks& callbacks);

}  // namespace lorvane::shell
