// Reports benchmark, the back end's half: /api/reports over a data folder against reading the same
// result rows with one plain SQL query and parsing each result's JSON, both in this run (medians,
// alternating so that a noisy neighbour hits both alike).
//   reports_bench <data dir> <plan.json> [<reply.json>]
// plan.json is {config rel: variant row}; the plan is set as a scan would set it, for the machine
// "this computer". The third argument, when given, receives the reply (the page benchmark draws
// it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/desktop.h"
#include "support/files.h"
#include "timing.h"

namespace {

using lorvane::bench::Clock;
using lorvane::bench::median;
using lorvane::bench::msSince;

}  // namespace

int main(int argc, char** argv) {
  using namespace lorvane;
  if (argc < 3) {
    std::fprintf(stderr, "usage: reports_bench <data dir> <plan.json> [<reply.json>]\n");
    return 2;
  }
  auto desktop = app::Desktop::open(argv[1]);
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().message.c_str());
    return 1;
  }
  app::Desktop& d = **desktop;
  auto plan = readMap(argv[2]);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().message.c_str());
    return 1;
  }
  for (auto it = plan->begin(); it != plan->end(); ++it) {
    std::string key = textAt(it.value(), "model_key");
    d.plan[it.key()] = history::PlanEntry{key, key, it.value()};
  }
  d.target = "this computer";

  size_t rows = 0;
  auto plain = [&] {
    auto r = d.db->query(
        "SELECT id, run_id, created_at, rel, model_key, test, status, result FROM test_results "
        "WHERE target = ? ORDER BY id",
        {d.target});
    if (!r) std::abort();
    size_t parsed = 0;
    for (const history::Row& row : *r)
      if (parseJson(text(row["result"]))) ++parsed;
    rows = parsed;
  };
  size_t results = 0;
  auto route = [&] {
    auto r = d.request("/api/reports", "null");
    if (!r) {
      std::fprintf(stderr, "/api/reports: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    results = (*r)["results"].size();
  };
  plain();
  route();
  std::vector<double> plainMs, routeMs;
  for (int i = 0; i < 15; ++i) {
    auto t = Clock::now();
    plain();
    plainMs.push_back(msSince(t));
    t = Clock::now();
    route();
    routeMs.push_back(msSince(t));
  }
  double p = median(plainMs), r = median(routeMs);
  std::printf("plain query and JSON parse of %zu results: median %.1f ms\n", rows, p);
  std::printf("/api/reports with %zu files and %zu results: median %.1f ms\n", d.plan.size(),
              results, r);
  std::printf("ratio /api/reports / plain read: %.2f (limit 1.3)\n", r / p);
  if (argc > 3) {
    auto reply = d.request("/api/reports", "null");
    if (auto w = atomicWrite(argv[3], dumpSafe(*reply)); !w) {
      std::fprintf(stderr, "%s\n", w.error().message.c_str());
      return 1;
    }
  }
  d.close();
  return r / p <= 1.3 ? 0 : 1;
}
