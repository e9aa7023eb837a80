#include "history/scan.h"

#include <algorithm>
#include <map>
#include <vector>

#include "history/change.h"
#include "history/snapshots.h"
#include "library/resolve.h"
#include "machine/host.h"
#include "machine/target.h"
#include "planner/proposal.h"

namespace lorvane::history {

namespace {

// Draft MTP choices of the target by config rel: {enabled, reason}.
Result<Json> mtpChoices(Db& db, const std::string& target) {
  auto rows = db.query("SELECT rel, enabled, reason FROM mtp_prefs WHERE target = ?", {target});
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::object();
  for (const Row& r : *rows)
    out[text(r["rel"])] = Json{{"enabled", num(r["enabled"]) != 0}, {"reason", r["reason"]}};
  return out;
}

// The newest benchmark result of each (rel, kind) of the target, keyed "<rel>/<kind>".
Result<Json> newestBenchmarks(Db& db, const std::string& target) {
  auto rows = db.query(
      "SELECT rel, kind, created_at, result FROM benchmarks WHERE target = ? AND id IN "
      "(SELECT max(id) FROM benchmarks WHERE target = ? GROUP BY rel, kind)",
      {target, target});
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::object();
  for (const Row& r : *rows) {
    auto result = parseJson(text(r["result"]));
    if (!result || !result->is_object()) continue;
    (*result)["measured_at"] = r["created_at"];
    out[text(r["rel"]) + "/" + text(r["kind"])] = std::move(*result);
  }
  return out;
}

// The budget is whole and finite but can exceed int64 (a probe's memory of 1e300, a manual
// 1e20 GB): converting that is undefined, so it stays a double.
Json wholeBytes(double bytes) {
  if (bytes > -9.2e18 && bytes < 9.2e18) return static_cast<int64_t>(bytes);
  return bytes;
}

// The GGUF model whose memory LM Studio estimates for the group's key: the one the key loads,
// its selected variant, else the first GGUF model. Null when the group has no GGUF model, or
// when the key loads another format (an MLX selected variant): that estimate fits no GGUF file.
const Json* measuredVariant(const library::modelGroup& g) {
  const Json* first = nullptr;
  bool otherSelected = false;
  for (const Json& m : g.models) {
    bool selected = library::isSelectedVariant(g.entry, textAt(m, "rel"));
    if (textAt(m, "format") != "gguf") {
      otherSelected |= selected;
      continue;
    }
    if (selected) return &m;
    if (!first) first = &m;
  }
  return otherSelected ? nullptr : first;
}

// LM Studio's estimate {per_token, base} of every "llm" group with a GGUF model, by model
// key. Each total is kept in `cache` under what it depends on: the machine, the key, the
// context, the measured file (size and modification time) and the `lms` program (path and
// modification time); only the totals not kept yet are asked for, all in one go.
Json estimates(const Json& settings, const std::string& target, const Json& probe,
               const std::vector<library::modelGroup>& groups, EstimateCache& cache) {
  const Json& program = member(probe, "lms_program");
  auto id = [&](const std::string& key, const Json& measured, const std::string& context) {
    return Json::array({target, key, context, member(measured, "size_bytes"), member(measured, "modified_ns"),
                        member(program, "path"), member(program, "modified_ns")})
        .dump();
  };
  std::map<std::string, const Json*> wanted;  // model key -> measured variant
  std::vector<std::string> missing;
  for (const library::modelGroup& g : groups) {
    const Json* measured = measuredVariant(g);
    std::string key = textAt(g.entry, "modelKey");
    if (!measured || textAt(g.entry, "type") != "llm" || wanted.count(key)) continue;
    wanted[key] = measured;
    for (const std::string& context : machine::kEstimateContexts)
      if (!cache.count(id(key, *measured, context))) {
        missing.push_back(key);
        break;
      }
  }
  if (!missing.empty())
    for (const auto& [key, totals] : machine::estimateTotals(settings, missing))
      for (const auto& [context, total] : totals) cache[id(key, *wanted[key], context)] = total;

  Json out = Json::object();
  for (const auto& [key, measured] : wanted) {
    auto at = [&](const std::string& context) {
      auto it = cache.find(id(key, *measured, context));
      return it == cache.end() ? 0.0 : it->second;
    };
    if (auto est = machine::estimateFrom(at("8192"), at("131072")))
      out[key] = Json{{"per_token", est->perToken}, {"base", est->base}};
  }
  return out;
}

}  // namespace

Result<ScanResult> scan(Db& db, const Json& settings, const std::string& target, EstimateCache& cache) {
  Plan empty;
  auto restored = recoverPending(db, settings, target);
  if (!restored) return std::unexpected(restored.error());
  auto probe = machine::probe(settings);
  if (!probe) return std::unexpected(probe.error());
  const Json& p = *probe;
  if (p.value("home_exists", Json()) != Json(true))
    return fail("no LM Studio folder found at " + textAt(p, "lmstudio_home") + " on " + target);
  const Json configs = p.contains("configs") && p["configs"].is_object() ? p["configs"] : Json::object();

  auto any = db.query("SELECT 1 FROM snapshots WHERE target = ? LIMIT 1", {target});
  if (!any) return std::unexpected(any.error());
  if (any->empty()) {
    FileTexts texts = fileTexts(configs);
    auto id = record(db, empty, target, "backup", "Automatic first backup of every per-model config", texts, texts);
    if (!id) return std::unexpected(id.error());
  }
  auto choices = mtpChoices(db, target);
  if (!choices) return std::unexpected(choices.error());
  auto benches = newestBenchmarks(db, target);
  if (!benches) return std::unexpected(benches.error());

  const Json memory = p.contains("memory") && p["memory"].is_object() ? p["memory"] : Json::object();
  ScanResult out;
  Json rows = Json::array();
  const std::vector<library::modelGroup> groups = library::resolve(p);
  const Json estimateFor = estimates(settings, target, p, groups, cache);
  for (const library::modelGroup& g : groups) {
    const Json& e = g.entry;
    std::string key = textAt(e, "modelKey");
    std::string display = textAt(e, "displayName");
    std::string type = textAt(e, "type");
    Json row{{"model_key", key}, {"display_name", display.empty() ? key : display}, {"type", type},
             {"params", member(e, "paramsString")}, {"arch", member(e, "architecture")},
             {"variants", Json::array()}};
    if (type == "embedding") {
      row["note"] = "Embedding models have a fixed context.";
    } else if (g.models.empty()) {
      row["note"] = "Model files missing. Check the downloads folder.";
    } else {
      const Json* measured = measuredVariant(g);
      const Json& estimate = member(estimateFor, key);
      for (const Json& m : g.models) {
        bool gguf = textAt(m, "format") == "gguf";
        std::string rel = textAt(m, "rel");
        std::string configRel = rel + ".json";
        auto current = configs.find(configRel);
        std::optional<std::string_view> currentText;
        if (current != configs.end() && current->is_string()) currentText = current->get_ref<const std::string&>();
        const Json choice = member(*choices, configRel);
        const Json variantEstimate = gguf && measured ? planner::estimateForVariant(estimate, *measured, m) : Json();
        auto proposal = planner::propose(
            planner::ProposalInputs{m, e, currentText, memory, settings, variantEstimate, choice, g.hub});
        if (!proposal) return fail("invalid model or request: " + proposal.error().message);
        Json v = std::move(*proposal);
        v["selected_variant"] = library::isSelectedVariant(e, rel);
        v["mtp_benchmark"] = member(*benches, configRel + "/mtp");
        v["draft_benchmark"] = member(*benches, configRel + "/draft");
        v["speed_benchmark"] = member(*benches, configRel + "/speed");
        v["comparison"] = member(*benches, configRel + "/compare");
        out.plan[configRel] = PlanEntry{key, key, v};
        row["variants"].push_back(std::move(v));
      }
    }
    rows.push_back(std::move(row));
  }
  library::attachDrafts(rows);
  // Draft candidates belong in the plan's copy too: the worker reads the plan.
  for (const Json& row : rows)
    for (const Json& v : row["variants"])
      if (auto it = out.plan.find(textAt(v, "rel")); it != out.plan.end()) it->second.variant = v;

  Json orphans = Json::array();
  for (auto it = configs.begin(); it != configs.end(); ++it)
    if (!out.plan.count(it.key())) orphans.push_back(it.key());
  planner::Budget b = planner::budget(memory, settings);
  out.reply = Json{
      {"target", target},
      {"host", Json{{"os", member(p, "os")}, {"machine", member(p, "machine")}, {"hostname", member(p, "hostname")},
                    {"downloads_folder", member(p, "downloads_folder")},
                    {"downloads_mounted", member(p, "downloads_mounted")}}},
      {"memory", memory},
      {"budget_bytes", wholeBytes(b.bytes)},
      {"budget_why", b.label},
      {"models", std::move(rows)},
      {"orphan_configs", std::move(orphans)},
      {"restored_pending", std::move(restored->restored)},
      {"pending_failed", std::move(restored->kept)},
      {"source", Json{{"machine", target},
                      {"folder", member(p, "lmstudio_home")},
                      {"ssh_target", machine::setting(settings, "access") == "ssh" ? machine::setting(settings, "ssh_target") : std::string()}}},
  };
  return out;
}

}  // namespace lorvane::history
