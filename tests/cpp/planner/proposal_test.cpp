/*
 * Exercises the planner's public calls: the memory budget, the proposal built from a model, its
 * config text and the settings, the estimate adjusted between variants, and the memory the present
 * config needs. Small builders produce model descriptions, config texts and expected change
 * entries, and table rows override just what a case is about. In the main proposal table a row
 * passes through one adapter into the planner, and the listed members of the resulting map are
 * compared exactly, wording and change order included. Separate tests feed a proposal's own output
 * back in, reject malformed texts, and cover models whose cache is partly a fixed window.
 */
#include "planner/proposal.h"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace lorvane::planner {
namespace {

// The 64-bit type matters: products such as 16 * kGiB do not fit a 32-bit int.
constexpr int64_t kGiB = 1073741824;

// The table fixes the order of precedence. A manual size wins over a share, a share is taken of
// VRAM before RAM, and a wired limit counts when it is the smaller figure. Null, absent and
// overflowing sizes end in 0 bytes with a label that asks for a setting.
TEST(Budget, WorkedCases) {
  struct Case {
    const char* name;
    Json memory, settings;
    // Whole bytes, compared with exact equality. Doubles hold integers exactly up to 2^53, far
    // above these sizes.
    double bytes;
    const char* label;
  };
  // Fractions of a byte are dropped: 70% of 17,179,869,184 is 12,025,908,428.8 and becomes
  // 12,025,908,428, and 0.3 GiB is 322,122,547.2 and becomes 322,122,547. A share of 0 counts as
  // unset and gives the default 70%, and a size written as a string is read as a number.
  const Case cases[] = {
      {"70% of RAM",
       {{"total_bytes", 16 * kGiB}},
       Json::object(),
       12025908428,
       "70% of 16 GiB RAM"},
      {"VRAM before RAM",
       {{"total_bytes", 64 * kGiB}, {"vram_bytes", 24 * kGiB}},
       {{"memory_budget_percent", 50}},
       12 * kGiB,
       "50% of 24 GiB VRAM"},
      {"null VRAM and a zero share",
       {{"total_bytes", "17179869184"}, {"vram_bytes", nullptr}},
       {{"memory_budget_percent", 0}},
       12025908428,
       "70% of 16 GiB RAM"},
      {"manual budget whatever the RAM",
       {{"total_bytes", 64 * kGiB}},
       {{"memory_budget_gb", 12}},
       12884901888,
       "set manually in Settings"},
      {"fractional manual budget",
       Json::object(),
       {{"memory_budget_gb", 0.3}},
       322122547,
       "set manually in Settings"},
      {"wired limit below the share",
       {{"total_bytes", 64 * kGiB}, {"gpu_wired_limit_bytes", 20 * kGiB}},
       Json::object(),
       21474836480,
       "GPU wired-memory limit"},
      {"wired limit above the share",
       {{"total_bytes", 16 * kGiB}, {"gpu_wired_limit_bytes", 20 * kGiB}},
       Json::object(),
       12025908428,
       "70% of 16 GiB RAM"},
      {"memory unknown",
       {{"total_bytes", nullptr}, {"vram_bytes", nullptr}},
       Json::object(),
       0,
       "memory size unknown, set a budget in Settings"},
      {"no memory block", nullptr, nullptr, 0, "memory size unknown, set a budget in Settings"},
      {"share of a size that overflows",
       {{"total_bytes", 1e308}},
       Json::object(),
       0,
       "memory size unknown, set a budget in Settings"},
      {"manual budget that overflows",
       Json::object(),
       {{"memory_budget_gb", 1e308}},
       0,
       "memory size unknown, set a budget in Settings"},
  };
  for (const auto& c : cases) {
    Budget b = budget(c.memory, c.settings);
    EXPECT_EQ(b.bytes, c.bytes) << c.name;
    // The label is checked as well because it ends up inside the reason text of a context change.
    EXPECT_EQ(b.label, c.label) << c.name;
  }
}

// A GGUF model of 8,000,000,000 bytes whose cache costs 131,072 bytes per token (32 layers,
// 8 KV heads, key length 128), maximum context 131,072.
Json llamaModel(Json extraMeta = Json::object()) {
  // The cost per token follows from these figures: key and value, 8 heads of 128 numbers at 2
  // bytes each, give 2 * 8 * 128 * 2 = 4,096 bytes per layer, and 32 layers give 131,072.
  Json meta = {{"general.architecture", "llama"},   {"llama.block_count", 32},
               {"llama.attention.head_count", 32},  {"llama.attention.head_count_kv", 8},
               {"llama.attention.key_length", 128}, {"llama.context_length", 131072}};
  // Replaces keys that exist and adds new ones. A different architecture therefore needs its own
  // prefixed keys, while the llama ones stay in the map beside them.
  meta.update(extraMeta);
  return {{"rel", "pub/m/model.gguf"},
          {"format", "gguf"},
          {"size_bytes", 8000000000},
          {"mmproj_bytes", Json::array()},
          {"gguf", meta},
          {"vocab", {{"size", 5}, {"sha256", "ab"}}}};
}

// The same figures as an MLX folder.
Json mlxModel(Json extraArch = Json::object()) {
  Json arch = {{"num_hidden_layers", 32},
               {"num_attention_heads", 32},
               {"num_key_value_heads", 8},
               {"head_dim", 128},
               {"max_position_embeddings", 131072}};
  // The merge is shallow, so a nested object passed in replaces a whole member instead of being
  // merged into it.
  arch.update(extraArch);
  return {
      {"rel", "pub/m-mlx"}, {"format", "safetensors"}, {"size_bytes", 8000000000}, {"arch", arch}};
}

// A config text holding the given load fields.
std::string loadConfig(Json fields) {
  // The argument must be an array of field objects. In nlohmann brace lists, a list made up of
  // pairs that start with a string turns into an object, which is why callers wrap even a single
  // field in one more pair of braces.
  return Json{{"load", {{"fields", fields}}}, {"operation", {{"fields", Json::array()}}}}.dump();
}

// Takes the first array by value and appends to that copy, so shared constants such as kQ8Fields
// are not altered.
Json concatFields(Json a, const Json& b) {
  for (const auto& field : b) a.push_back(field);
  return a;
}

// Must stay above kQ8Fields: constants at namespace scope in one source file are initialised from
// top to bottom, and kQ8Fields copies this value.
const Json kQ8 = {{"checked", true}, {"value", "q8_0"}};
// MLX keeps its cache setting in a single field, unlike the separate K and V fields of GGUF.
const Json kMlxQ8 = {{"enabled", true}, {"bits", 8}, {"groupSize", 64}, {"quantizedStart", 5000}};
const Json kQ8Fields = {{{"key", "llm.load.llama.kCacheQuantizationType"}, {"value", kQ8}},
                        {{"key", "llm.load.llama.vCacheQuantizationType"}, {"value", kQ8}}};
// The figures are rounded to one decimal: 12,025,908,428 bytes are 11.2 GiB and 8,000,000,000
// bytes are 7.45, shown as 7.5. Changing the size in llamaModel or mlxModel means changing this
// text too.
const char* const kReason16 =
    "Longest context within the 11.2 GiB budget (70% of 16 GiB RAM) beside 7.5 GiB of weights";
const char* const kReason64 =
    "Longest context within the 44.8 GiB budget (70% of 64 GiB RAM) beside 7.5 GiB of weights";

// Builds one entry of the expected changes list. A null old value means the config did not hold
// the field, and a null new value means the field is to be removed.
Json change(const char* section, const char* key, Json old, Json next, std::string reason) {
  return {{"section", section}, {"key", key}, {"old", old}, {"new", next}, {"reason", reason}};
}
Json context(Json old, Json next, std::string reason) {
  return change("load", "llm.load.contextLength", old, next, reason);
}
Json kCache(Json old, Json next, const char* reason) {
  return change("load", "llm.load.llama.kCacheQuantizationType", old, next, reason);
}
Json vCache(Json old, Json next, const char* reason) {
  return change("load", "llm.load.llama.vCacheQuantizationType", old, next, reason);
}

// Rows use designated initialisers, which C++20 requires in declaration order. Moving a member
// here breaks rows that name it, and a new member needs a default so that existing rows keep their
// meaning.
struct Row {
  const char* name;
  Json model = llamaModel();
  Json entry = Json::object();
  // Without a value there is no config file. That differs from an empty string, which is rejected
  // as an invalid config.
  std::optional<std::string> text = std::nullopt;
  // The default budget is 12,025,908,428 bytes. Taking off 8,000,000,000 of weights and
  // 1,713,741,824 of overhead (8% of the weights plus 1 GiB) leaves 2,312,166,604, or about 17,640
  // tokens at 131,072 bytes each.
  Json memory = {{"total_bytes", 16 * kGiB}};
  Json settings = Json::object();
  Json estimate = nullptr;
  // Null means that no choice is stored, so the value in the config text decides. A stored choice
  // overrides that value.
  Json choice = nullptr;
  bool hub = false;
  Json expect = Json::object();  // members the proposal map must hold exactly
};

// Hands the planner a view into the row's own text instead of a copy, so the row has to outlive
// the call.
Result<Json> run(const Row& r) {
  std::optional<std::string_view> text;
  // The check keeps a missing file apart from an empty one: the view stays unset instead of
  // becoming an empty string.
  if (r.text) text = *r.text;
  return propose({.model = r.model,
                  .entry = r.entry,
                  .currentText = text,
                  .memory = r.memory,
                  .settings = r.settings,
                  .estimate = r.estimate,
                  .mtpChoice = r.choice,
                  .hub = r.hub});
}

TEST(Propose, WorkedCases) {
  // An 8-bit cache takes 0.53125 of the 16-bit size. The 17,640 tokens of the default row become
  // about 33,205, which reaches the 32,768 step where 16 bits stop at 16,384.
  const char* const k8bit = "8-bit KV cache allows a longer context within budget";
  const char* const kNever = "KV-cache quantization is set to Never";
  // Used when 8 bits gain nothing. With 11.12 GiB the fit is 16,985 tokens at 16 bits and 31,971
  // at 8 bits; both fall to the 16,384 step, so the full-precision cache is kept and existing
  // 8-bit fields are removed.
  const char* const kFits = "16-bit KV cache fits the selected context";
  const char* const kMinimum =
      "The minimum context may exceed the memory budget. Try a smaller variant.";
  const char* const kNoCost = "Could not determine KV cost. Context left unchanged.";
  // One of the 33 blocks is the MTP layer, which leaves 32 ordinary ones. The base cost stays at
  // 131,072 bytes per token, and the MTP layer adds 4,096 when it is in use.
  Json mtpModel = llamaModel({{"llama.block_count", 33}, {"llama.nextn_predict_layers", 1}});
  // The stored reason is carried unchanged into the change entry. A choice without a reason yields
  // an empty one.
  Json enabled = {{"enabled", true}, {"reason", "Draft MTP enabled: true"}};

  // Fits are rounded down to a step, so a cap of 100,000 gives 98,304, but a model maximum that
  // fits is used whole even between steps, as with 40,960. In the estimate row the overhead is 512
  // MiB and the MTP extra is 98,304 / 32 = 3,072. Sampling values are rounded to three decimals,
  // which turns the float 0.6 back into 0.6 and -0.0625 into -0.063.
  const Row rows[] = {
      {.name = "16 GiB, 8-bit cache buys 32,768",
       .expect = {{"budget_bytes", 12025908428},
                  {"weights_bytes", 8000000000},
                  {"overhead_bytes", 1713741824},
                  {"kv_per_token_base", 131072},
                  {"kv_per_token", 131072},
                  {"kv_fixed", 0},
                  {"kv_source", "architecture"},
                  {"kv_confidence", "medium"},
                  {"kv_notes", {"32 of 32 layers grow with context"}},
                  {"model_max_context", 131072},
                  {"current_context", nullptr},
                  {"proposed_context", 32768},
                  {"kv_quantized", true},
                  {"rel", "pub/m/model.gguf.json"},
                  {"concrete", "pub/m/model.gguf"},
                  {"format", "gguf"},
                  {"current_text", nullptr},
                  {"warnings", Json::array()},
                  {"changes",
                   {context(nullptr, 32768, kReason16), kCache(nullptr, kQ8, k8bit),
                    vCache(nullptr, kQ8, k8bit)}}}},
      {.name = "16 GiB, never quantise: 16,384 and cache fields removed",
       .text = loadConfig(kQ8Fields),
       .settings = {{"kv_quant_gguf", "never"}},
       .expect = {{"proposed_context", 16384},
                  {"kv_quantized", false},
                  {"changes",
                   {context(nullptr, 16384, kReason16), kCache(kQ8, nullptr, kNever),
                    vCache(kQ8, nullptr, kNever)}}}},
      {.name = "8-bit cache that buys no longer step stays at 16 bits",
       .text = loadConfig(kQ8Fields),
       .settings = {{"memory_budget_gb", 11.12}},  // fit 16,985.1: 8-bit reaches 31,971.9
       .expect = {{"budget_bytes", 11940009082},
                  {"proposed_context", 16384},
                  {"kv_quantized", false},
                  {"changes",
                   {context(nullptr, 16384,
                            "Longest context within the 11.1 GiB budget (set manually in "
                            "Settings) beside 7.5 GiB of weights"),
                    kCache(kQ8, nullptr, kFits), vCache(kQ8, nullptr, kFits)}}}},
      {.name = "fit beyond the maximum takes the maximum at 16 bits",
       .text = loadConfig(kQ8Fields),
       .memory = {{"total_bytes", 64 * kGiB}},
       .expect = {{"proposed_context", 131072},
                  {"kv_quantized", false},
                  {"changes",
                   {context(nullptr, 131072, kReason64), kCache(kQ8, nullptr, kFits),
                    vCache(kQ8, nullptr, kFits)}}}},
      {.name = "cap 100,000 takes the step below it",
       .memory = {{"total_bytes", 64 * kGiB}},
       .settings = {{"context_cap", 100000}},
       .expect = {{"proposed_context", 98304},
                  {"kv_quantized", false},
                  {"model_max_context", 131072}}},
      {.name = "a 40,960 maximum that fits is used whole",
       .entry = {{"maxContextLength", 40960}},
       .memory = {{"total_bytes", 64 * kGiB}},
       .expect = {{"proposed_context", 40960}, {"model_max_context", 40960}}},
      {.name = "weights filling the budget get the minimum with a warning",
       .model =
           [] {
             Json m = llamaModel();
             m["size_bytes"] = 10000000000;
             // Companion files count as weights, and a size given as a string is added like a
             // number: 10,000,000,000 + 1,000,000,000 + 500,000,000 = 11,500,000,000. With the
             // overhead this comes to 13,493,741,824 bytes, above the budget, so nothing is left
             // for the cache.
             m["mmproj_bytes"] = {1000000000, "500000000"};
             return m;
           }(),
       .expect = {{"weights_bytes", 11500000000},
                  {"overhead_bytes", 1993741824},
                  {"proposed_context", 4096},
                  {"kv_quantized", false},
                  {"warnings", {kMinimum}}}},
      {.name = "minimum is the target when the cap is smaller",
       .model =
           [] {
             Json m = llamaModel();
             // With 960,000,000 + 1 GiB of overhead the need is 14,033,741,824 bytes, again over
             // the budget. The usual floor of 4,096 tokens gives way to the smaller cap of 2,048.
             m["size_bytes"] = 12000000000;
             return m;
           }(),
       .settings = {{"context_cap", 2048}},
       .expect = {{"proposed_context", 2048}, {"warnings", {kMinimum}}}},
      {.name = "MLX with the default never gets no cache field",
       .model = mlxModel(),
       .expect = {{"proposed_context", 16384},
                  {"kv_quantized", false},
                  {"kv_confidence", "high"},
                  {"changes", {context(nullptr, 16384, kReason16)}}}},
      {.name = "MLX with auto gets the 8-bit cache field",
       .model = mlxModel(),
       .settings = {{"kv_quant_mlx", "auto"}},
       .expect = {{"proposed_context", 32768},
                  {"kv_quantized", true},
                  {"changes",
                   {context(nullptr, 32768, kReason16),
                    change("load", "llm.load.mlx.kvCacheQuantization", nullptr, kMlxQ8, k8bit)}}}},
      {.name = "LM Studio estimate replaces weights, overhead and per-token",
       .model = mtpModel,
       .settings = {{"kv_quant_gguf", "never"}},
       .estimate = {{"per_token", 98304}, {"base", 5000000000}},
       .expect = {{"weights_bytes", 5000000000},
                  {"overhead_bytes", 536870912},
                  {"kv_fixed", 0},
                  {"kv_per_token_base", 98304},
                  {"kv_per_token", 98304},
                  {"kv_mtp_extra", 3072},
                  {"kv_source", "LM Studio estimate"},
                  {"kv_confidence", "high"},
                  {"proposed_context", 65536}}},
      {.name = "estimate with no growing layers adds whole MTP layers",
       .model = llamaModel({{"llama.block_count", 1}, {"llama.nextn_predict_layers", 1}}),
       .estimate = {{"per_token", 98304}, {"base", 5000000000}},
       .expect = {{"kv_per_token_base", 98304}, {"kv_mtp_extra", 4096}}},
      {.name = "an estimate without a per-token figure is not used",
       .estimate = {{"per_token", 0}, {"base", 5000000000}},
       .expect = {{"weights_bytes", 8000000000}, {"kv_source", "architecture"}}},
      {.name = "stored MTP choice adds the MTP layer and sets the field",
       .model = mtpModel,
       .settings = {{"kv_quant_gguf", "never"}},
       .choice = enabled,
       .expect = {{"kv_per_token_base", 131072},
                  {"kv_mtp_extra", 4096},
                  {"kv_per_token", 135168},
                  {"mtp_supported", true},
                  {"mtp_current", nullptr},
                  {"mtp_proposed", true},
                  {"proposed_context", 16384},
                  {"changes",
                   {context(nullptr, 16384, std::string(kReason16) + ", including 1 MTP layer(s)"),
                    change("load", "llm.load.speculativeDecoding.draftMtp", nullptr, true,
                           "Draft MTP enabled: true")}}}},
      {.name = "stored choice off overrides the file's true",
       .model = mtpModel,
       .text = loadConfig({{{"key", "llm.load.contextLength"}, {"value", 16384}},
                           {{"key", "llm.load.speculativeDecoding.draftMtp"}, {"value", true}}}),
       .settings = {{"kv_quant_gguf", "never"}},
       .choice = {{"enabled", false}},
       .expect = {{"kv_per_token", 131072},
                  {"current_context", 16384},
                  {"mtp_current", true},
                  {"mtp_proposed", false},
                  {"changes",
                   {change("load", "llm.load.speculativeDecoding.draftMtp", true, false, "")}}}},
      {.name = "without a choice the file's true counts and is left alone",
       .model = mtpModel,
       .text = loadConfig({{{"key", "llm.load.speculativeDecoding.draftMtp"}, {"value", true}}}),
       .settings = {{"kv_quant_gguf", "never"}},
       .expect = {{"kv_per_token", 135168}, {"mtp_current", true}, {"mtp_proposed", true}}},
      {.name = "choice on a download without MTP weights sets nothing",
       .model = mlxModel({{"mtp", {{"num_hidden_layers", 1}}}, {"mtp_weights", false}}),
       .choice = enabled,
       .expect = {{"mtp_supported", false},
                  {"mtp_proposed", nullptr},
                  {"kv_per_token", 131072},
                  {"mtp_note",
                   "The model declares MTP layers but this download lacks their weights."},
                  {"changes", {context(nullptr, 16384, kReason16)}}}},
      {.name = "vendor sampling defaults from float32 metadata",
       .model = llamaModel({{"general.sampling.temp", static_cast<double>(0.6f)},
                            {"general.sampling.top_p", static_cast<double>(0.95f)},
                            {"general.sampling.top_k", 40},
                            {"general.sampling.min_p", 0.05}}),
       .memory = {{"total_bytes", 64 * kGiB}},
       .expect = {{"changes",
                   {context(nullptr, 131072, kReason64),
                    change("operation", "llm.prediction.temperature", nullptr, 0.6,
                           "Vendor sampling default from the model file"),
                    change("operation", "llm.prediction.topKSampling", nullptr, 40,
                           "Vendor sampling default from the model file"),
                    change("operation", "llm.prediction.topPSampling", nullptr,
                           {{"checked", true}, {"value", 0.95}},
                           "Vendor sampling default from the model file")}}}},
      {.name = "rounding is half away from zero",
       .model = llamaModel({{"general.sampling.temp", -0.0625}}),
       .memory = {{"total_bytes", 64 * kGiB}},
       .expect = {{"changes",
                   {context(nullptr, 131072, kReason64),
                    change("operation", "llm.prediction.temperature", nullptr, -0.063,
                           "Vendor sampling default from the model file")}}}},
      {.name = "no vendor defaults for a hub model",
       .model = llamaModel({{"general.sampling.temp", 0.6}}),
       .memory = {{"total_bytes", 64 * kGiB}},
       .hub = true,
       .expect = {{"changes", {context(nullptr, 131072, kReason64)}}}},
      {.name = "a key the operation section already sets is kept",
       .model = llamaModel({{"general.sampling.temp", 0.6}, {"general.sampling.top_k", nullptr}}),
       .text = R"({"operation":{"fields":[{"key":"llm.prediction.temperature","value":1.0}]}})",
       .memory = {{"total_bytes", 64 * kGiB}},
       .expect = {{"changes", {context(nullptr, 131072, kReason64)}}}},
      {.name = "no profile and no file: nothing changes, no text",
       .model =
           {{"rel", "pub/x.gguf"}, {"format", "gguf"}, {"size_bytes", 1000}, {"gguf", nullptr}},
       .expect = {{"current_text", nullptr},
                  {"proposed_text", nullptr},
                  {"changes", Json::array()},
                  {"warnings", {kNoCost}},
                  {"kv_confidence", ""},
                  {"kv_notes", Json::array()},
                  {"proposed_context", nullptr},
                  {"model_max_context", 8192},
                  {"vocab", nullptr},
                  {"kv_per_token", 0}}},
      {.name = "memory unknown leaves the context and warns",
       .text = loadConfig({{{"key", "llm.load.contextLength"}, {"value", 8192}}}),
       .memory = {{"total_bytes", nullptr}},
       .expect = {{"budget_bytes", 0},
                  {"current_context", 8192},
                  {"proposed_context", 8192},
                  {"changes", Json::array()},
                  {"warnings", {"memory size unknown, set a budget in Settings"}}}},
      {.name = "figures too large to be finite are never NaN",
       .model =
           [] {
             Json m = llamaModel();
             // Each size is finite on its own, but their sum passes the largest double, about
             // 1.8e308. The expected result is 0 for weights and overhead, not infinity, and the
             // budget overflows to 0 in the same way.
             m["size_bytes"] = 1e308;
             m["mmproj_bytes"] = {1e308};
             return m;
           }(),
       .settings = {{"memory_budget_gb", 1e308}},
       .expect = {{"weights_bytes", 0},
                  {"overhead_bytes", 0},
                  {"budget_bytes", 0},
                  {"changes", Json::array()},
                  {"warnings", {"memory size unknown, set a budget in Settings"}}}},
  };
  for (const auto& r : rows) {
    auto p = run(r);
    // A failed assertion ends the whole test, so later rows do not run. The result must not be
    // dereferenced when it holds an error.
    ASSERT_TRUE(p) << r.name << ": " << p.error().message;
    // Members a row does not list are not compared here. Listing "changes" pins the complete list,
    // so an extra or reordered entry fails the row.
    for (const auto& [key, want] : r.expect.items())
      EXPECT_EQ((*p)[key], want) << r.name << ": " << key;
    // These figures must be numbers in every row, including those without a profile or a known
    // memory size, where 0 stands for unknown. A null would fail the first check, and NaN or
    // infinity the second.
    for (const char* key : {"weights_bytes", "overhead_bytes", "kv_per_token_base", "kv_mtp_extra",
                            "kv_per_token", "kv_fixed", "budget_bytes", "model_max_context"}) {
      ASSERT_TRUE((*p)[key].is_number()) << r.name << ": " << key;
      EXPECT_TRUE(std::isfinite((*p)[key].get<double>())) << r.name << ": " << key;
    }
    // The proposed text is the written document exactly when something changed.
    if ((*p)["changes"].empty()) {
      // An unchanged config comes back byte for byte without being reformatted, and with no file
      // both members are null.
      EXPECT_EQ((*p)["proposed_text"], (*p)["current_text"]) << r.name;
    } else {
      // Parsing the proposed text and writing it again must give the same text, so it is already
      // in the writer's own layout.
      auto doc = ConfigDocument::parse((*p)["proposed_text"].get<std::string>(), "");
      ASSERT_TRUE(doc) << r.name;
      EXPECT_EQ(doc->write(), (*p)["proposed_text"]) << r.name;
    }
  }
}

// Guards against proposals that never settle. Once the text is applied, a second run with the same
// inputs must find nothing left to do.
TEST(Propose, RescanOfAnAppliedProposalChangesNothing) {
  Row first{
      .name = "first",
      .model = llamaModel({{"general.sampling.top_p", 0.95}}),
      .text = R"({"load":{"fields":[{"key":"llm.load.contextLength","value":1.50}]},"x":1e-7})"};
  auto applied = run(first);
  ASSERT_TRUE(applied);
  ASSERT_FALSE((*applied)["changes"].empty());
  std::string text = (*applied)["proposed_text"];
  // Reading 1e-7 into a double and printing it again could change its spelling, so the search is
  // for the original characters.
  EXPECT_NE(text.find("\"x\": 1e-7"), std::string::npos) << text;
  // The newline straight after the number shows that the context is written as a plain integer,
  // without a fraction or the old 1.50 form.
  EXPECT_NE(text.find("\"value\": 32768\n"), std::string::npos) << text;

  // The model and memory stay the same and just the text differs, so any change reported now would
  // come from the planner's own output.
  Row again = first;
  again.text = text;
  auto rescan = run(again);
  ASSERT_TRUE(rescan);
  EXPECT_EQ((*rescan)["changes"], Json::array());
  EXPECT_EQ((*rescan)["proposed_text"], text);
}

// Errors appear at two levels: text that is not exactly one JSON object names the model, and a
// section or field list of the wrong type names that part.
TEST(Propose, BadConfigTextsFailTheProposal) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid config for pub/m/model.gguf"},
      {"null", "invalid config for pub/m/model.gguf"},
      {"[]", "invalid config for pub/m/model.gguf"},
      {"{} {}", "invalid config for pub/m/model.gguf"},
      {R"({"load":[]})", "invalid config section"},
      {R"({"load":{"fields":"x"}})", "invalid fields"},
      {R"({"operation":7})", "invalid config section"},  // hit by the vendor defaults
  };
  for (const auto& c : cases) {
    // The sampling default is needed here. It makes the planner add a field to the operation
    // section, which is how the case with 7 in that place reaches its error.
    Row r{.name = c.text, .model = llamaModel({{"general.sampling.temp", 0.6}}), .text = c.text};
    auto p = run(r);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message, c.error) << c.text;
  }
}

// A Gemma 3 12B shape: 8 of 48 layers grow (65,536 bytes per token), 40 keep a window.
TEST(Propose, SlidingWindowCacheIsFixedAndEightBitShrinksItToo) {
  // Each layer costs 2 * 8 * 256 * 2 = 8,192 bytes per token. The 8 growing layers make 65,536,
  // and the other 40 cost 8,192 times the window tokens whatever the context is.
  Json model = llamaModel({{"general.architecture", "gemma3"},
                           {"gemma3.block_count", 48},
                           {"gemma3.attention.head_count", 16},
                           {"gemma3.attention.head_count_kv", 8},
                           {"gemma3.attention.key_length", 256},
                           {"gemma3.attention.sliding_window", 1024},
                           {"gemma3.context_length", 131072}});
  struct Case {
    const char* name;
    std::optional<std::string> text;
    double gb;
    double fixed, context;
    bool quantized;
    const char* note;
  };
  // The window figures agree with sessions * 1,024 + batch for a shared cache: 4 * 1,024 + 512 =
  // 4,608 by default, and 1,024 + 1,024 = 2,048 with one session and a batch of 1,024. Separate
  // caches hold the batch per session: 4 * (1,024 + 512) = 6,144.
  const Case cases[] = {
      // 16-bit fits 25,348 tokens; 8-bit of the growing part alone would give 47,714 (32,768),
      // 8-bit of the whole cache 68,043.
      {"8-bit window buys the longer step", std::nullopt, 12, 40 * 8192.0 * 4608, 65536, true,
       "8 of 48 layers grow with context; 40 sliding-window layers keep 4,608 tokens"},
      {"16-bit when it fits", std::nullopt, 24, 40 * 8192.0 * 4608, 131072, false,
       "8 of 48 layers grow with context; 40 sliding-window layers keep 4,608 tokens"},
      {"the config's sessions and batch decide the window",
       loadConfig({{{"key", "llm.load.numParallelSessions"}, {"value", 1}},
                   {{"key", "llm.load.llama.physicalBatchSize"}, {"value", 1024}}}),
       24, 40 * 8192.0 * 2048, 131072, false,
       "8 of 48 layers grow with context; 40 sliding-window layers keep 2,048 tokens"},
      {"separate session caches", loadConfig({{{"key", "llm.load.useUnifiedKvCache"}, {"value", false}}}), 24,
       40 * 8192.0 * 6144, 131072, false,
       "8 of 48 layers grow with context; 40 sliding-window layers keep 6,144 tokens"},
  };
  for (const auto& c : cases) {
    // With 12 GiB, 3,171,160,064 bytes remain after weights and overhead. The 16-bit window takes
    // 1,509,949,440 of them, and the rest pays for the 25,348 tokens.
    Json settings = {{"memory_budget_gb", c.gb}};
    Row r{.name = c.name, .model = model, .text = c.text, .settings = settings};
    auto p = run(r);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message;
    EXPECT_EQ((*p)["kv_per_token_base"], 65536) << c.name;
    EXPECT_EQ((*p)["kv_fixed"].get<double>(), c.fixed) << c.name;
    // Ties the reported window length to the reported fixed cost, so the two cannot drift apart.
    EXPECT_EQ((*p)["kv_window_tokens"].get<double>() * 40 * 8192, c.fixed) << c.name;
    EXPECT_EQ((*p)["proposed_context"].get<double>(), c.context) << c.name;
    EXPECT_EQ((*p)["kv_quantized"], c.quantized) << c.name;
    EXPECT_EQ((*p)["kv_notes"], Json::array({c.note})) << c.name;
  }
}

// LM Studio's estimate describes the variant its key loads; another variant of the same entry
// keeps the per-token cost and moves the base by the difference of its files.
TEST(EstimateForVariant, BaseMovesByTheFilesPerTokenStays) {
  Json estimate = {{"per_token", 147456}, {"base", 5400000000}};
  Json q4 = {{"size_bytes", 5027782656}, {"mmproj_bytes", {851251104}}};
  Json q8 = {{"size_bytes", 8709519360}, {"mmproj_bytes", {851251104}}};
  // No companion file is listed, which counts as zero bytes.
  Json bare = {{"size_bytes", 8709519360}};
  EXPECT_EQ(estimateForVariant(estimate, q4, q4), estimate);
  // The larger file adds 3,681,736,704 bytes, moving the base from 5,400,000,000 to 9,081,736,704.
  // The companion file is the same size in both variants and cancels out.
  EXPECT_EQ(estimateForVariant(estimate, q4, q8),
            Json({{"per_token", 147456}, {"base", 5400000000LL + 8709519360LL - 5027782656LL}}));
  // Losing the companion file lowers the base by its 851,251,104 bytes, to 8,230,485,600.
  EXPECT_EQ(estimateForVariant(estimate, q4, bare)["base"], 5400000000LL + 8709519360LL - 5027782656LL - 851251104LL);
  EXPECT_TRUE(estimateForVariant(nullptr, q4, q8).is_null());
}

// Takes the cost figures from a finished proposal but the context, cache type and MTP switch from
// its current text, so the result describes the config as it stands and not the one proposed.
TEST(CurrentMemory, WorkedCases) {
  Json proposal = {
      {"format", "gguf"}, {"weights_bytes", 8000000000}, {"overhead_bytes", 1713741824},
      {"kv_fixed", 0},    {"kv_per_token_base", 131072}, {"kv_mtp_extra", 4096}};
  // Works on a copy of the shared proposal. The extra members are merged last and so override the
  // base figures.
  auto with = [&](Json text, Json extra = Json::object()) {
    Json p = proposal;
    p["current_text"] = text;
    p.update(extra);
    return p;
  };
  Json ctx = {{"key", "llm.load.contextLength"}, {"value", 32768}};
  Json mtpOn = {{"key", "llm.load.speculativeDecoding.draftMtp"}, {"value", true}};
  struct Case {
    const char* name;
    Json proposal;
    // Null is expected when no figure can be worked out: no file, unreadable text, no context
    // length, or a per-token base of 0.
    Json memory;
  };
  // The first figure is 8,000,000,000 + 1,713,741,824 + 32,768 * 131,072 * 0.53125 =
  // 11,995,443,200. The factor covers the fixed window as well as the growing part, but not
  // weights or overhead.
  const Case cases[] = {
      {"8-bit GGUF cache", with(loadConfig(concatFields({ctx}, kQ8Fields))), 11995443200},
      {"16-bit", with(loadConfig({ctx})), 8000000000 + 1713741824 + 32768LL * 131072},
      {"Draft MTP on adds the extra", with(loadConfig({ctx, mtpOn})),
       8000000000 + 1713741824 + 32768LL * (131072 + 4096)},
      {"8-bit shrinks the fixed window too", with(loadConfig(concatFields({ctx}, kQ8Fields)), {{"kv_fixed", 1000000000}}),
       8000000000 + 1713741824 + (1000000000 + 32768.0 * 131072) * 0.53125},
      {"no file", with(nullptr), nullptr},
      {"not JSON", with("{"), nullptr},
      {"no context", with(loadConfig(kQ8Fields)), nullptr},
      {"no per-token base", with(loadConfig({ctx}), {{"kv_per_token_base", 0}}), nullptr},
  };
  // nlohmann compares integers and floating-point numbers by value, so an expected integer matches
  // a result held as a double.
  for (const auto& c : cases) EXPECT_EQ(currentMemory(c.proposal), c.memory) << c.name;
}

}  // namespace
}  // namespace lorvane::planner
