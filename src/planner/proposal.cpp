/*
 * Sizes the context length, KV cache precision and draft MTP setting of one model so that weights,
 * overhead and cache stay within a memory budget, then returns the edited config with the figures
 * behind it. propose works on one ConfigDocument: it reads the current settings, takes costs from
 * an estimate or from the architecture profile, divides what the budget leaves by the cost per
 * token, and writes each result through setField, which collects the changes. currentMemory later
 * takes the finished proposal and works out what the config it started from would need, so the two
 * share reply keys and must agree on units (bytes, and bytes per token at 16 bits).
 */
#include "planner/proposal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "planner/profile.h"
#include "planner/read.h"

namespace lorvane::planner {

namespace {

constexpr double kGiB = 1073741824.0;
// 0.53125: an 8-bit cache counts as slightly more than half of a 16-bit one.
constexpr double kEightBitFactor = 34.0 / 64.0;
constexpr double kEstimateOverhead = 536870912.0;
constexpr double kMinimumContext = 4096;
constexpr double kDefaultMaxContext = 8192;
// Must stay ascending, because ladder() keeps the last step that fits. The first step equals
// kMinimumContext, so a result below the minimum means that no step fitted or that the model's own
// maximum is smaller.
constexpr std::array<double, 13> kLadder = {4096,   8192,   16384,  32768,  65536,  98304,  131072,
                                            196608, 262144, 393216, 524288, 786432, 1048576};

constexpr std::string_view kContextKey = "llm.load.contextLength";
constexpr std::string_view kDraftMtpKey = "llm.load.speculativeDecoding.draftMtp";
constexpr std::string_view kGgufKCacheKey = "llm.load.llama.kCacheQuantizationType";
constexpr std::string_view kGgufVCacheKey = "llm.load.llama.vCacheQuantizationType";
constexpr std::string_view kMlxCacheKey = "llm.load.mlx.kvCacheQuantization";
constexpr std::string_view kParallelKey = "llm.load.numParallelSessions";
constexpr std::string_view kUnifiedKey = "llm.load.useUnifiedKvCache";
constexpr std::string_view kPhysicalBatchKey = "llm.load.llama.physicalBatchSize";

// A figure for the reply: whole numbers as JSON integers so they read back as written, and
// never a non-finite number (nlohmann would write it as null).
Json figure(double v) {
  // The 2^53 bound below also keeps the cast to int64_t in range; larger whole numbers stay
  // doubles.
  if (!std::isfinite(v)) return 0;
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return static_cast<int64_t>(v);
  return v;
}

// The type test comes first because get<bool> throws on other types; null, numbers and text all
// count as false.
bool isTrue(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// The longest ladder step not above x; the model maximum itself once x reaches it, even when
// that is not a step (a 40,960-token model gets 40,960).
double ladder(double x, double modelMax) {
  // With a maximum of 131,072, x = 40,000 gives 32,768 and x = 3,000 gives 0, which propose raises
  // to its minimum.
  if (x >= modelMax) return modelMax;
  double best = 0;
  for (double step : kLadder)
    if (step <= x) best = step;
  return best;
}

// The first positive figure wins, not the largest, so the order of the list is the order of
// precedence: the entry's own maximum, the two arch keys, then the GGUF header.
double modelMaximum(const Json& model, const Json& entry) {
  const Json& arch = member(model, "arch");
  const Json& meta = member(model, "gguf");
  for (double v :
       {num(member(entry, "maxContextLength")), num(member(arch, "max_position_embeddings")),
        num(member(arch, "model_max_length")),
        num(member(meta, textAt(meta, "general.architecture") + ".context_length"))})
    if (v > 0) return v;
  return kDefaultMaxContext;
}

// Only null gives the fallback. Text that is set but unknown is passed through, and propose then
// treats any quantization choice other than "auto" as no 8-bit cache.
std::string setting(const Json& settings, std::string_view key, std::string_view fallback) {
  const Json& v = member(settings, key);
  return v.is_null() ? std::string(fallback) : text(v);
}

// Removes the noise of 32-bit floats widened to double: 0.949999988 becomes 0.95.
double roundThousandths(double v) { return std::round(v * 1000) / 1000; }

// The cache layout the config asks for; LM Studio's defaults for what it leaves unset.
CacheLayout cacheLayout(const ConfigDocument& doc) {
  CacheLayout layout;
  // Values below 1 are ignored like unset ones, so the layout keeps its default instead of sizing
  // a window for no sessions or an empty batch.
  if (double n = num(doc.field("load", kParallelKey)); n >= 1) layout.parallel = n;
  if (const Json u = doc.field("load", kUnifiedKey); u.is_boolean()) layout.unified = u.get<bool>();
  if (double n = num(doc.field("load", kPhysicalBatchKey)); n >= 1) layout.physicalBatch = n;
  return layout;
}

}  // namespace

double fileBytes(const Json& model) {
  double bytes = num(member(model, "size_bytes"));
  if (const Json& mmproj = member(model, "mmproj_bytes"); mmproj.is_array())
    for (const auto& b : mmproj) bytes += num(b);
  return bytes;
}

// Reuses an estimate measured on one variant for another by shifting its base by the difference in
// file size; all other fields, per_token included, are copied. A base of 10 GiB measured on an 8
// GiB variant becomes 7 GiB for a 5 GiB one. Without an estimate object the result is null, which
// makes propose fall back to the architecture profile.
Json estimateForVariant(const Json& estimate, const Json& measured, const Json& model) {
  if (!estimate.is_object()) return nullptr;
  Json out = estimate;
  out["base"] = figure(num(member(estimate, "base")) + fileBytes(model) - fileBytes(measured));
  return out;
}

// A manual figure wins over everything and is not held to the wired limit. Otherwise the budget is
// a share of VRAM, or of RAM when no VRAM is reported: 24 GiB at the default 70% gives 16.8 GiB.
// Zero bytes means unknown, and the label then carries the text propose shows as a warning.
Budget budget(const Json& memory, const Json& settings) {
  const Budget unknown{0, "memory size unknown, set a budget in Settings"};
  // A share or a manual figure near 1e308 overflows; an infinite budget would size every
  // model to its maximum and reach the reply as null.
  if (double gb = num(member(settings, "memory_budget_gb")); gb > 0) {
    double bytes = std::floor(gb * kGiB);
    return std::isfinite(bytes) ? Budget{bytes, "set manually in Settings"} : unknown;
  }

  double size = num(member(memory, "vram_bytes"));
  std::string kind = "VRAM";
  if (size == 0) {
    size = num(member(memory, "total_bytes"));
    kind = "RAM";
  }
  if (!(size > 0)) return unknown;

  double share = num(member(settings, "memory_budget_percent"));
  // Written as a negation so that NaN takes the default too.
  if (!(share > 0)) share = 70;
  double bytes = std::floor(share * size / 100);
  if (!std::isfinite(bytes)) return unknown;
  if (double wired = num(member(memory, "gpu_wired_limit_bytes")); wired > 0 && bytes > wired)
    return {wired, "GPU wired-memory limit"};
  return {bytes, fmt::format("{:.0f}% of {:.0f} GiB {}", share, size / kGiB, kind)};
}

bool eightBitCache(const ConfigDocument& doc, std::string_view format) {
  // Looking at the K cache alone is enough for configs written by propose, which sets or removes
  // the K and V entries together.
  if (format == "gguf") return isTrue(member(doc.field("load", kGgufKCacheKey), "checked"));
  return isTrue(member(doc.field("load", kMlxCacheKey), "enabled"));
}

Result<Json> propose(const ProposalInputs& in) {
  const Json& model = in.model;
  const std::string rel = textAt(model, "rel");
  const std::string format = textAt(model, "format");
  const bool gguf = format == "gguf";

  ConfigDocument doc;
  if (in.currentText) {
    auto parsed = ConfigDocument::parse(*in.currentText, rel);
    if (!parsed) return std::unexpected(parsed.error());
    doc = std::move(*parsed);
  }
  Json changes = Json::array();
  Json warnings = Json::array();
  // Every edit goes through here, so changes lists them all in order, and later doc.field calls
  // see the new values.
  auto set = [&](std::string_view section, std::string_view key, const Json& value,
                 std::string_view reason) {
    return doc.setField(section, key, value, reason, changes);
  };

  // The layout comes from the config as it stands; none of the edits below touch the session,
  // unified cache or batch keys, so the profile stays valid.
  const KvProfile profile = architecture(model, cacheLayout(doc));

  double weights = fileBytes(model);
  // 1 GiB plus 8% of the weights: 10 GiB of weights reserve 1.8 GiB.
  double overhead = std::floor(kGiB + 0.08 * weights);
  double mtpExtra = profile.perLayerBytes * profile.mtpLayers;

  double perToken, fixed;
  std::string confidence, source;
  // An estimate replaces the whole cost model, not just the cost per token: its base stands in for
  // the weights, the smaller flat overhead applies, and the fixed window cost is dropped. Mixing
  // figures from both sources would skew the fit.
  if (in.estimate.is_object() && num(member(in.estimate, "per_token")) > 0) {
    weights = num(member(in.estimate, "base"));
    perToken = num(member(in.estimate, "per_token"));
    fixed = 0;
    overhead = kEstimateOverhead;
    confidence = "high";
    source = "LM Studio estimate";
    // LM Studio's estimate leaves the MTP layers out; they cost what an average growing layer does.
    mtpExtra = profile.growingLayers > 0 ? perToken * profile.mtpLayers / profile.growingLayers
                                         : profile.perLayerBytes * profile.mtpLayers;
  } else {
    perToken = profile.perTokenBytes;
    fixed = profile.fixedBytes;
    confidence = profile.confidence;
    source = "architecture";
    if (!(perToken > 0)) warnings.push_back("Could not determine KV cost. Context left unchanged.");
  }

  // Both values are read before the first edit, since the reply reports them as the current state.
  const Json currentContext = doc.field("load", kContextKey);
  const Json currentMtp = doc.field("load", kDraftMtpKey);

  const bool hasChoice = in.mtpChoice.is_object();
  // An explicit choice overrides the config, even to switch MTP off. The extra cost is counted
  // only if the model also supports it.
  const bool mtpWanted = hasChoice ? isTrue(member(in.mtpChoice, "enabled")) : isTrue(currentMtp);
  const bool mtpUsed = mtpWanted && profile.mtpSupported;
  const double effective = perToken + (mtpUsed ? mtpExtra : 0);

  const double modelMax = modelMaximum(model, in.entry);
  const double capSetting = num(member(in.settings, "context_cap"));
  // A cap of zero or less means no cap. The target is what the context would be with unlimited
  // memory.
  const double cap = capSetting > 0 ? capSetting : modelMax;
  const double target = std::min(modelMax, cap);

  const Budget b = budget(in.memory, in.settings);

  bool quantized = false;
  // The test on effective also guards the division below; when it fails, the context and cache
  // settings stay as they are.
  if (b.bytes > 0 && effective > 0) {
    double available = b.bytes - weights - overhead - fixed;
    // Weights that already exceed the budget give a fit of 0 rather than a negative count.
    // Example: 6.36 GiB left at 128 KiB per token fits about 52,100 tokens, so the ladder picks
    // 32,768.
    double fit = std::max(available, 0.0) / effective;
    double context = ladder(std::min(target, fit), modelMax);
    const std::string quant = gguf ? setting(in.settings, "kv_quant_gguf", "auto")
                                   : setting(in.settings, "kv_quant_mlx", "never");
    // Eight bits are tried only when 16 bits miss the target, and kept only if they reach a longer
    // context. In the example above the fit grows to about 98,070 tokens, just short of 98,304, so
    // the choice moves from 32,768 to 65,536.
    if (quant == "auto" && target > fit) {
      // An 8-bit cache shrinks the fixed window as much as the part that grows.
      double available8 = b.bytes - weights - overhead - fixed * kEightBitFactor;
      double fit8 = std::max(available8, 0.0) / (effective * kEightBitFactor);
      double candidate = ladder(std::min(target, fit8), modelMax);
      if (candidate > context) {
        quantized = true;
        context = candidate;
      }
    }
    if (context < kMinimumContext) {
      // The target still limits the minimum: with a cap of 2,048 the ladder finds no step and the
      // context becomes 2,048, not 4,096.
      context = std::min(target, kMinimumContext);
      if (context > fit)
        warnings.push_back(
            "The minimum context may exceed the memory budget. Try a smaller variant.");
    }

    std::string reason = fmt::format(
        "Longest context within the {:.1f} GiB budget ({}) beside {:.1f} GiB of weights",
        b.bytes / kGiB, b.label, weights / kGiB);
    if (mtpUsed) reason += fmt::format(", including {:.0f} MTP layer(s)", profile.mtpLayers);
    if (auto s = set("load", kContextKey, figure(context), reason); !s)
      return std::unexpected(s.error());

    std::vector<std::string_view> cacheKeys;
    Json eightBit;
    if (gguf) {
      cacheKeys = {kGgufKCacheKey, kGgufVCacheKey};
      eightBit = {{"checked", true}, {"value", "q8_0"}};
    } else {
      cacheKeys = {kMlxCacheKey};
      eightBit = {{"enabled", true}, {"bits", 8}, {"groupSize", 64}, {"quantizedStart", 5000}};
    }
    std::string_view cacheReason = quantized
                                       ? "8-bit KV cache allows a longer context within budget"
                                   : quant == "never" ? "KV-cache quantization is set to Never"
                                                      : "16-bit KV cache fits the selected context";
    // A null value removes the entry, so going back to 16 bits clears any quantization stored
    // earlier.
    for (std::string_view key : cacheKeys)
      if (auto s = set("load", key, quantized ? eightBit : Json(), cacheReason); !s)
        return std::unexpected(s.error());
  } else if (b.bytes == 0) {
    warnings.push_back(b.label);
  }

  // Stands outside the budget block, so the choice is stored even when no context could be sized.
  // Without an explicit choice the stored setting is left alone.
  if (hasChoice && profile.mtpSupported)
    if (auto s = set("load", kDraftMtpKey, mtpWanted, textAt(in.mtpChoice, "reason")); !s)
      return std::unexpected(s.error());

  if (!in.hub) {
    const Json& meta = member(model, "gguf");
    struct Default {
      std::string_view name, key;
    };
    for (auto [name, key] : {Default{"temp", "llm.prediction.temperature"},
                             Default{"top_k", "llm.prediction.topKSampling"},
                             Default{"top_p", "llm.prediction.topPSampling"}}) {
      const Json& v = member(meta, "general.sampling." + std::string(name));
      // Fills gaps only: a value already in the config is never replaced by the model's default.
      if (v.is_null() || !doc.field("operation", key).is_null()) continue;
      Json value = figure(roundThousandths(num(v)));
      // This field holds an object with a checked flag, whereas the other two hold plain numbers.
      if (name == "top_p") value = Json{{"checked", true}, {"value", std::move(value)}};
      if (auto s = set("operation", key, value, "Vendor sampling default from the model file"); !s)
        return std::unexpected(s.error());
    }
  }

  Json currentText = in.currentText ? Json(std::string(*in.currentText)) : Json();
  // With no changes the original text is returned as it was, or null if there was none, so a
  // config is not reformatted for nothing.
  Json proposedText = changes.empty() ? currentText : Json(doc.write());

  Json notes = Json::array();
  for (const auto& note : profile.notes) notes.push_back(note);

  // currentMemory reads format, current_text and the weight, overhead and kv_ figures back by
  // name, so a key renamed here must be renamed there. The proposed values are read from the
  // edited document and equal the current ones where nothing was set.
  return Json{
      {"rel", rel + ".json"},
      {"concrete", rel},
      {"format", format},
      {"weights_bytes", figure(weights)},
      {"overhead_bytes", figure(overhead)},
      {"kv_per_token_base", figure(perToken)},
      {"kv_mtp_extra", figure(mtpExtra)},
      {"kv_per_token", figure(effective)},
      {"kv_fixed", figure(fixed)},
      {"kv_window_tokens", figure(source == "architecture" ? profile.windowTokens : 0)},
      {"kv_source", source},
      {"kv_confidence", confidence},
      {"kv_notes", notes},
      {"budget_bytes", figure(b.bytes)},
      {"model_max_context", figure(modelMax)},
      {"current_context", currentContext},
      {"proposed_context", doc.field("load", kContextKey)},
      {"kv_quantized", quantized},
      {"mtp_supported", profile.mtpSupported},
      {"mtp_note", profile.mtpNote},
      {"mtp_current", currentMtp},
      {"mtp_proposed", doc.field("load", kDraftMtpKey)},
      {"current_text", currentText},
      {"proposed_text", proposedText},
      {"changes", changes},
      {"warnings", warnings},
      {"vocab", member(model, "vocab")},
  };
}

// Null means the need cannot be told: no config text, text that does not parse, no context length
// set, or no known cost per token.
Json currentMemory(const Json& proposal) {
  const Json& text = member(proposal, "current_text");
  if (!text.is_string()) return nullptr;
  auto doc = ConfigDocument::parse(text.get_ref<const std::string&>(), "");
  if (!doc) return nullptr;
  double context = num(doc->field("load", kContextKey));
  double base = num(member(proposal, "kv_per_token_base"));
  if (!(context > 0) || !(base > 0)) return nullptr;

  double perToken = base;
  // Uses the MTP flag stored in the current config, not the proposed one.
  if (isTrue(doc->field("load", kDraftMtpKey))) perToken += num(member(proposal, "kv_mtp_extra"));
  // At 32,768 tokens and 128 KiB per token with no fixed part this is 4 GiB; an 8-bit cache brings
  // it to 2.125 GiB.
  double cache = num(member(proposal, "kv_fixed")) + context * perToken;
  if (eightBitCache(*doc, textAt(proposal, "format"))) cache *= kEightBitFactor;
  double memory = num(member(proposal, "weights_bytes")) + num(member(proposal, "overhead_bytes")) + cache;
  // Needed before figure(), which would turn an overflow into a believable 0.
  if (!std::isfinite(memory)) return nullptr;
  return figure(memory);
}

}  // namespace lorvane::planner
