// libFuzzer target for what an SSH run prints: the agent-reply decoder, and behind it what a
// scan makes of a probe reply: library resolution, a proposal for every concrete model with
// its config text from the reply, draft candidates and the serialised rows. Any bytes must
// give a reply or one plain error, and every proposal must serialise with finite figures.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/resolve.h"
#include "machine/host.h"
#include "planner/proposal.h"

using lorvane::Json;

namespace {

// Every number in a proposal is finite (the page and the database take no NaN).
bool finite(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const Json& x : v)
      if (!finite(x)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto reply = lorvane::machine::decodeReply(out);
  if (!reply) {
    if (reply.error().message.empty()) std::abort();
    return 0;
  }
  const Json& probe = *reply;
  const Json settings{{"memory_budget_percent", 70}, {"memory_budget_gb", 0}, {"context_cap", 0},
                      {"kv_quant_gguf", "auto"}, {"kv_quant_mlx", "never"}};
  const Json& memory = lorvane::member(probe, "memory");
  const Json& configs = lorvane::member(probe, "configs");
  Json rows = Json::array();
  for (const auto& g : lorvane::library::resolve(probe)) {
    Json row{{"model_key", lorvane::textAt(g.entry, "modelKey")}, {"type", lorvane::textAt(g.entry, "type")},
             {"variants", Json::array()}};
    for (const Json& m : g.models) {
      const Json& text = lorvane::member(configs, lorvane::textAt(m, "rel") + ".json");
      std::optional<std::string_view> current;
      if (text.is_string()) current = text.get_ref<const std::string&>();
      auto p = lorvane::planner::propose({m, g.entry, current, memory, settings, Json(), Json(), g.hub});
      if (!p) {
        if (p.error().message.empty()) std::abort();
        continue;
      }
      if (!finite(*p)) std::abort();
      row["variants"].push_back(std::move(*p));
    }
    rows.push_back(std::move(row));
  }
  lorvane::library::attachDrafts(rows);
  (void)lorvane::dumpSafe(rows);
  return 0;
}
