// The page's one entry point: locking, parsing, guards and the route table.
#include <exception>

#include "app/desktop.h"
#include "app/uri.h"
#include "history/change.h"
#include "history/reports.h"
#include "history/scan.h"
#include "history/snapshots.h"
#include "machine/discovery.h"

namespace lorvane::app {

namespace {

// One request as the guards and handlers see it. `machine` stays empty unless the route carries
// the change guard, so a handler that reads it needs that guard in the table.
struct Call {
  RequestUri uri;
  std::optional<Json> body;  // absent for the body text "null"
  std::string machine;       // set by the change guard
};

using Handler = Result<Json> (*)(Desktop&, const Call&);

struct Route {
  const char* path;
  unsigned guards;
  Handler handler;
};

// Applies `guards` in their order; fills `call.machine` for the change guard.
Status applyGuards(Desktop& d, unsigned guards, Call& call) {
  if (guards & kChangeGuard) {
    // Tested before machine(), which may go over SSH and re-file history records, so neither
    // happens while jobs run.
    if (d.busy()) return fail("wait for active jobs to finish or stop them first");
    auto name = d.machine();
    if (!name) return std::unexpected(name.error());
    call.machine = std::move(*name);
  }
  if ((guards & kPlanGuard) && d.plan.empty()) return fail("scan your models first");
  if (guards & kTargetGuard) {
    // The name is resolved afresh because the settings may point at another machine since the
    // scan. It is only compared with the scanned one; `call.machine` is left alone.
    auto name = d.machine();
    if (!name) return std::unexpected(name.error());
    if (*name != d.target) return fail("target changed, scan again");
  }
  return {};
}

Result<Json> settingsRoute(Desktop& d, const Call& c) {
  // No body means read, a body means save. The route has no change guard because save() tests
  // busy() itself and lets a theme-only patch through while jobs run.
  if (!c.body) return d.settings;
  return d.save(*c.body);
}

Result<Json> testRoute(Desktop& d, const Call&) { return machine::connection(d.settings); }

Result<Json> discoverRoute(Desktop& d, const Call&) { return machine::discover(d.settings); }

Result<Json> historyRoute(Desktop& d, const Call&) { return history::history(*d.db, 0); }

Result<Json> snapshotRoute(Desktop& d, const Call& c) {
  auto q = parseQuery(c.uri.rawQuery);
  auto it = q.find("id");
  if (it == q.end() || it->second.empty()) return fail("invalid snapshot");
  const std::string& id = it->second.front();
  // Eighteen digits at most is 999999999999999999, which fits in int64_t, so stoll() below can
  // neither overflow nor meet a sign or a letter.
  if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos)
    return fail("invalid snapshot");
  int64_t n = std::stoll(id);
  // Zero, also written as "000", must not pass: history() is called with 0 by the history route to
  // get the list.
  if (n < 1) return fail("invalid snapshot");
  return history::history(*d.db, n);
}

Result<Json> scanRoute(Desktop& d, const Call& c) {
  // Cleared first so that a failed scan leaves no old plan behind; plan-guarded routes then answer
  // "scan your models first". Plan and target are set together only after success.
  d.plan.clear();
  auto r = history::scan(*d.db, d.settings, c.machine, d.estimates);
  if (!r) return std::unexpected(r.error());
  d.plan = std::move(r->plan);
  d.target = c.machine;
  return std::move(r->reply);
}

Result<Json> changeRoute(Desktop& d, const Call& c) {
  // Carries both the machine of the last scan and the one just resolved by the change guard, which
  // may differ.
  history::ChangeContext ctx{*d.db, d.settings, d.plan, d.target, c.machine};
  return history::change(ctx, c.uri.path, c.body.value_or(Json()));
}

Result<Json> reportsRoute(Desktop& d, const Call&) {
  return history::reports(*d.db, d.plan, d.target);
}

// The dialog belongs to the window; without one (a test's Desktop) nothing can be chosen.
Result<Json> exportRoute(Desktop& d, const Call& c) {
  shell::Window* w = d.window;
  if (!w) return fail("saving needs the app window");
  return history::exportCsv(c.body.value_or(Json()), [w](const std::string& name) {
    return w->saveFileDialog("Save CSV", name);
  });
}

// Worker paths: the body as `args` (null when the page sent none); the plan rides along where
// the worker needs it.
Result<Json> sdkRoute(Desktop& d, const Call& c) {
  Json plan = worker::planMessage(d.plan);
  // Points into the local `plan`, which outlives the call below; null means that this path sends
  // no plan.
  const Json* withPlan = worker::carriesPlan(c.uri.path) ? &plan : nullptr;
  return d.worker->sdk(c.uri.path, c.body.value_or(Json()), withPlan);
}

Result<Json> jobRoute(Desktop& d, const Call& c) {
  // This route takes its arguments from the query, not the body. Each name maps to its list of
  // values, so "?id=5" becomes {"id": ["5"]}.
  Json query = Json::object();
  for (const auto& [name, values] : parseQuery(c.uri.rawQuery)) query[name] = values;
  return d.worker->sdk(c.uri.path, query);
}

// Paths are compared whole, without the query, and the first match is served. Guards are bits:
// kPlanGuard | kTargetGuard is 6, so a missing plan is reported before a changed target.
const Route kRoutes[] = {
    {"/api/scan", kChangeGuard, scanRoute},
    {"/api/apply", kChangeGuard, changeRoute},
    {"/api/backup", kChangeGuard, changeRoute},
    {"/api/restore", kChangeGuard, changeRoute},
    {"/api/mtp", kChangeGuard, changeRoute},
    {"/api/settings", kNoGuard, settingsRoute},
    {"/api/test", kNoGuard, testRoute},
    {"/api/discover", kNoGuard, discoverRoute},
    {"/api/history", kNoGuard, historyRoute},
    {"/api/snapshot", kNoGuard, snapshotRoute},
    {"/api/reports", kNoGuard, reportsRoute},
    {"/api/export", kNoGuard, exportRoute},
    {"/api/sdk", kNoGuard, sdkRoute},
    {"/api/jobs", kNoGuard, sdkRoute},
    {"/api/job/cancel", kNoGuard, sdkRoute},
    {"/api/job", kNoGuard, jobRoute},
    {"/api/tests", kPlanGuard, sdkRoute},
    {"/api/tests/run", kPlanGuard | kTargetGuard, sdkRoute},
    {"/api/compare", kPlanGuard | kTargetGuard, sdkRoute},
    {"/api/benchmark", kPlanGuard | kTargetGuard, sdkRoute},
    {"/api/benchmark/mtp", kPlanGuard | kTargetGuard, sdkRoute},
    {"/api/benchmark/draft", kPlanGuard | kTargetGuard, sdkRoute},
};

Result<std::optional<Json>> decodeBody(const std::string& body) {
  auto parsed = parseJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  // "null" is a success with an empty optional, distinct from a parse error. Other non-objects are
  // refused: "[1]" gives "json: cannot unmarshal array into an object".
  if (parsed->is_null()) return std::optional<Json>();
  if (!parsed->is_object())
    return fail(std::string("json: cannot unmarshal ") + parsed->type_name() + " into an object");
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace

Result<Json> Desktop::request(const std::string& path, const std::string& body) {
  // Must come before the lock: the updater's busy callback locks `mu`, which is not recursive, so
  // the same thread would block on itself.
  if (path.size() > 10 && path.starts_with("/api/update")) return updates(path);
  if (path == "/api/print") {
    if (shell::Window* w = window) w->print();
    return Json::object();
  }
  // Held until the reply is built, so handlers see settings, plan and target unchanged by other
  // requests, and a slow one makes the rest wait.
  std::lock_guard lock(mu);
  try {
    return routeLocked(path, body);
  } catch (const std::exception& e) {
    return fail(std::string("invalid model or request: ") + e.what());
  } catch (...) {
    return fail("invalid model or request: unexpected failure");
  }
}

Result<Json> Desktop::routeLocked(const std::string& rawPath, const std::string& body) {
  auto uri = parseRequestUri(rawPath);
  if (!uri) return std::unexpected(uri.error());
  // The body is decoded before the path is looked up, so malformed JSON is reported even for an
  // unknown path.
  auto decoded = decodeBody(body);
  if (!decoded) return std::unexpected(decoded.error());
  Call call{std::move(*uri), std::move(*decoded), {}};
  for (const Route& r : kRoutes) {
    if (call.uri.path != r.path) continue;
    if (auto g = applyGuards(*this, r.guards, call); !g) return std::unexpected(g.error());
    return r.handler(*this, call);
  }
  // Reached only when no built-in path matched, so a test cannot replace a built-in route. The
  // handler receives the Desktop alone, without the query or body.
  if (auto t = testRoutes.find(call.uri.path); t != testRoutes.end()) {
    if (auto g = applyGuards(*this, t->second.guards, call); !g) return std::unexpected(g.error());
    return t->second.handler(*this);
  }
  return fail("unknown request");
}

}  // namespace lorvane::app
