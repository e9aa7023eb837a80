// lorvane_page_bridge: the page in an ordinary browser, for the page's own tests. Built with the
// program, never installed.
//
// Opens the same Desktop as the program on LORVANE_DATA_DIR (required here, so that a test can
// never reach the user's data; LMSTUDIO_HOME is read by the code that uses it), serves the page
// files (from LORVANE_ASSET_DIR when set, else the embedded lorvane/static) on 127.0.0.1 at a
// free port, and prints exactly one line on standard output once it listens:
//
//   LORVANE_PAGE_BRIDGE http://127.0.0.1:<port>/index.html#token=<token>
//
// Open that address. Every HTML file is served with the bridge injected at the top of its head
// (/__lorvane/transport.js, then /__lorvane/bridge.js, the same bridge.js as the window's), so the
// page finds window.lorvane as in the window. The token is made anew at each start; the page
// reads it from the address's fragment (and keeps it for reloads in session storage). Calls
// without it are refused with 403:
//
//   POST /__lorvane/request         header X-Lorvane-Token; body {"path": text, "body": text};
//                                   reply {"ok": true, "value": reply} or {"ok": false, "error": text}
//   GET  /__lorvane/events?after=N  header X-Lorvane-Token; long poll for named events:
//                                   {"next": M, "events": [{"name": text, "payload": value}]};
//                                   after=-1 answers the current M at once
//   POST /__lorvane/emit            header X-Lorvane-Token; body {"name": text, "payload": value}:
//                                   sends a named event to the page (tests use it)
//
// Window operations open nothing here: print, open URL and message box write a line on standard
// error ("page bridge: print", "page bridge: open url <url>", "page bridge: message box <title>:
// <text>"); the save-file dialog answers <LORVANE_BRIDGE_SAVE_DIR>/<suggested name> when that
// variable is set and cancels otherwise. SIGINT or SIGTERM (or the Desktop's quit) end it and
// close the Desktop.
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/desktop.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "support/embedded.h"
#include "support/json.h"

namespace {

using lorvane::Json;

// The HTTP transport that bridge.js expects (see the comment at the top).
constexpr const char* kTransportScript = R"js((function () {
  'use strict';
  const key = 'lorvane-bridge-token';
  const match = /(?:^#|&)token=([^&]+)/.exec(location.hash);
  const token = match ? decodeURIComponent(match[1]) : (sessionStorage.getItem(key) || '');
  if (match) sessionStorage.setItem(key, token);
  const headers = { 'Content-Type': 'application/json', 'X-Lorvane-Token': token };

  async function call(path, body) {
    const res = await fetch(path, { method: body === undefined ? 'GET' : 'POST', headers, body, cache: 'no-store' });
    if (!res.ok) throw new Error((await res.text()) || 'page bridge: HTTP ' + res.status);
    return res.json();
  }

  window.__lorvaneTransport = {
    hub: null,
    attach(hub) {
      this.hub = hub;
      (async () => {
        let after = -1;
        for (;;) {
          try {
            const got = await call('/__lorvane/events?after=' + after);
            after = got.next;
            for (const e of got.events) hub.emit(e.name, e.payload);
          } catch (err) {
            await new Promise((r) => setTimeout(r, 1000));
          }
        }
      })();
    },
    send(id, path, body) {
      call('/__lorvane/request', JSON.stringify({ path, body })).then(
        (reply) => this.hub.settle(id, reply.ok === true, reply.ok === true ? reply.value : reply.error),
        (err) => this.hub.settle(id, false, err.message));
    },
  };
})();
)js";

constexpr const char* kInjected =
    "<script src=\"/__lorvane/transport.js\"></script><script src=\"/__lorvane/bridge.js\"></script>";

void note(const std::string& text) {
  std::fprintf(stderr, "page bridge: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string makeToken() {
  unsigned char raw[32];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    token += hex[c >> 4];
    token += hex[c & 15];
  }
  return token;
}

// Named events kept for the page's long poll: a numbered log of the most recent ones.
class EventLog {
 public:
  void push(std::string name, Json payload) {
    {
      std::lock_guard g(mu_);
      events_.push_back({next_++, {{"name", std::move(name)}, {"payload", std::move(payload)}}});
      while (events_.size() > 1000) events_.pop_front();
    }
    cv_.notify_all();
  }

  // Events numbered `after` or later, waiting up to `wait` for the first; `after` < 0 asks only
  // for the current number.
  Json since(long long after, std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    if (after >= 0) cv_.wait_for(lock, wait, [&] { return stopping_ || next_ > after; });
    Json out = {{"next", next_}, {"events", Json::array()}};
    if (after < 0) return out;
    for (const auto& [seq, event] : events_)
      if (seq >= after) out["events"].push_back(event);
    return out;
  }

  void stop() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<long long, Json>> events_;
  long long next_ = 0;
  bool stopping_ = false;
};

class BridgeWindow final : public lorvane::shell::Window {
 public:
  BridgeWindow(EventLog& events, httplib::Server& server) : events_(events), server_(server) {}

  void messageBox(const std::string& title, const std::string& text) override {
    note("message box " + title + ": " + text);
  }
  std::optional<std::string> saveFileDialog(const std::string&, const std::string& suggestedName) override {
    const char* dir = std::getenv("LORVANE_BRIDGE_SAVE_DIR");
    if (!dir || !*dir) return std::nullopt;
    return (std::filesystem::path(dir) / std::filesystem::path(suggestedName).filename()).string();
  }
  void print() override { note("print"); }
  void showAndRaise() override {}
  void openUrl(const std::string& url) override { note("open url " + url); }
  void sendEvent(const std::string& name, const Json& payload) override { events_.push(name, payload); }
  void quit() override {
    events_.stop();
    server_.stop();
  }

 private:
  EventLog& events_;
  httplib::Server& server_;
};

void sendJson(httplib::Response& res, const Json& value) {
  res.set_header("Cache-Control", "no-store");
  res.set_content(lorvane::dumpSafe(value), "application/json");
}

}  // namespace

int main() {
  using namespace lorvane;
  const char* dataDir = std::getenv("LORVANE_DATA_DIR");
  if (!dataDir || !*dataDir) {
    note("LORVANE_DATA_DIR must name the data folder to use");
    return 1;
  }
  auto desktop = app::Desktop::open(std::filesystem::absolute(dataDir));
  if (!desktop) {
    note(desktop.error().message);
    return 1;
  }
  app::Desktop& d = **desktop;
  std::string assetRoot;
  if (const char* a = std::getenv("LORVANE_ASSET_DIR"); a && *a) assetRoot = a;
  auto bridge = support::embedded("src/shell/bridge.js");
  if (!bridge) {
    note("the page bridge is missing from this build");
    return 1;
  }

  // Signals are taken by one thread only, which stops the server in an orderly way.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string token = makeToken();
  EventLog events;
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_payload_max_length(64u << 20);
  BridgeWindow window(events, server);
  d.window = &window;

  auto authorised = [&token](const httplib::Request& req, httplib::Response& res) {
    std::string given = req.get_header_value("X-Lorvane-Token");
    if (given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0) return true;
    res.status = 403;
    res.set_content("page bridge: missing or wrong token", "text/plain");
    return false;
  };

  server.Post("/__lorvane/request", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    auto call = parseJson(req.body);
    if (!call || !call->is_object() || !(*call)["path"].is_string() || !(*call)["body"].is_string()) {
      res.status = 400;
      res.set_content("page bridge: the body must be {\"path\": text, \"body\": text}", "text/plain");
      return;
    }
    Result<Json> reply = fail("no reply");
    try {
      reply = d.request((*call)["path"].get<std::string>(), (*call)["body"].get<std::string>());
    } catch (const std::exception& e) {
      reply = fail(e.what());
    }
    sendJson(res, reply ? Json{{"ok", true}, {"value", *reply}} : Json{{"ok", false}, {"error", reply.error().message}});
  });

  server.Get("/__lorvane/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    long long after = -1;
    if (req.has_param("after")) {
      try {
        after = std::stoll(req.get_param_value("after"));
      } catch (const std::exception&) {
        after = -1;
      }
    }
    sendJson(res, events.since(after, std::chrono::seconds(20)));
  });

  server.Post("/__lorvane/emit", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    auto event = parseJson(req.body);
    if (!event || !event->is_object() || !(*event)["name"].is_string()) {
      res.status = 400;
      res.set_content("page bridge: the body must be {\"name\": text, \"payload\": value}", "text/plain");
      return;
    }
    events.push((*event)["name"].get<std::string>(), event->value("payload", Json()));
    sendJson(res, Json::object());
  });

  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (req.path == "/__lorvane/transport.js") {
      res.set_content(kTransportScript, "text/javascript; charset=utf-8");
      return;
    }
    if (req.path == "/__lorvane/bridge.js") {
      res.set_content(std::string(*bridge), "text/javascript; charset=utf-8");
      return;
    }
    auto asset = shell::loadAsset(assetRoot, req.path);
    if (!asset) {
      res.status = 404;
      res.set_content(asset.error().message, "text/plain");
      return;
    }
    if (asset->mimeType.starts_with("text/html")) asset->bytes = shell::injectIntoHtml(asset->bytes, kInjected);
    res.set_content(asset->bytes, asset->mimeType);
  });

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    note("cannot listen on 127.0.0.1");
    return 1;
  }
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig == SIGINT || sig == SIGTERM) window.quit();
  });
  std::printf("LORVANE_PAGE_BRIDGE http://127.0.0.1:%d/index.html#token=%s\n", port, token.c_str());
  std::fflush(stdout);
  server.listen_after_bind();

  // Ending by quit rather than a signal leaves the waiting thread blocked: wake it.
  ::kill(::getpid(), SIGTERM);
  waiter.join();
  d.window = nullptr;
  d.close();
  return 0;
}
