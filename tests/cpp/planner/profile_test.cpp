#include "planner/profile.h"

#include <gtest/gtest.h>

namespace lorvane::planner {
namespace {

Json gguf(Json meta) { return {{"format", "gguf"}, {"gguf", std::move(meta)}}; }
Json mlx(Json arch) { return {{"format", "safetensors"}, {"arch", std::move(arch)}}; }

// A llama-style header with the given members added or replaced.
Json llama(Json extra = Json::object()) {
  Json meta = {{"general.architecture", "llama"},
               {"llama.block_count", 32},
               {"llama.attention.head_count", 32},
               {"llama.attention.head_count_kv", 8},
               {"llama.attention.key_length", 128}};
  meta.update(extra);
  return gguf(meta);
}

std::vector<Json> repeat(int n, Json value) { return std::vector<Json>(n, value); }

Json concat(std::vector<Json> a, const std::vector<Json>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  Json model;
  double perToken, fixed, perLayer, growing, mtpLayers;
  bool mtpSupported;
  const char* mtpNote;
  const char* confidence;
  std::vector<std::string> notes;
};

const char* const kNoWeights =
    "The model declares MTP layers but this download lacks their weights.";

TEST(Architecture, WorkedCases) {
  Json hybrid48 = {{"general.architecture", "qwen3next"},
                   {"qwen3next.block_count", 48},
                   {"qwen3next.attention.head_count", 16},
                   {"qwen3next.attention.head_count_kv", 2},
                   {"qwen3next.attention.key_length", 256}};
  auto with = [](Json base, Json extra) {
    base.update(extra);
    return base;
  };
  Json gemma62 = {
      {"num_hidden_layers", 62},
      {"num_attention_heads", 32},
      {"num_key_value_heads", 16},
      {"head_dim", 128},
      {"sliding_window", 1024},
      {"layer_types", concat(repeat(52, "sliding_attention"), repeat(10, "full_attention"))}};
  Json small = {{"num_hidden_layers", 24},
                {"num_attention_heads", 16},
                {"num_key_value_heads", 8},
                {"head_dim", 64}};
  Json looped = with(small, {{"model_type", "looplm"},
                             {"local_layer_ids", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}},
                             {"sliding_window_size", 512}});
  const double hybridLayer = (256 + 256) * 2 * 2;

  const Case cases[] = {
      {"llama header", llama(), 131072, 0, 4096, 32, 0, false, "", "medium",
       {"32 of 32 layers grow with context"}},
      {"key length from embedding length",
       [] {
         Json m = llama({{"llama.embedding_length", 4096}});
         m["gguf"].erase("llama.attention.key_length");
         return m;
       }(),
       131072, 0, 4096, 32, 0, false, "", "medium", {"32 of 32 layers grow with context"}},
      {"per-layer kv heads count by the largest", llama({{"llama.attention.head_count_kv", {8, 8, 4, 2}}}),
       131072, 0, 4096, 32, 0, false, "", "medium", {"32 of 32 layers grow with context"}},
      {"value length differs", llama({{"llama.attention.value_length", 64}}), 32 * 3072.0, 0, 3072, 32,
       0, false, "", "medium", {"32 of 32 layers grow with context"}},
      {"numeric text counts", llama({{"llama.block_count", "32"}}), 131072, 0, 4096, 32, 0, false, "",
       "medium", {"32 of 32 layers grow with context"}},
      {"interval", gguf(with(hybrid48, {{"qwen3next.full_attention_interval", 4}})), 12 * hybridLayer,
       0, hybridLayer, 12, 0, false, "", "medium", {"12 of 48 layers grow with context"}},
      {"interval after next-token layers",
       gguf(with(hybrid48, {{"qwen3next.full_attention_interval", 4}, {"qwen3next.nextn_predict_layers", 1}})),
       11 * hybridLayer, 0, hybridLayer, 11, 1, true, "", "medium", {"11 of 48 layers grow with context"}},
      {"recurrent list", gguf(with(hybrid48, {{"qwen3next.full_attention_interval", 3},
                                              {"qwen3next.attention.recurrent_layers",
                                               concat(repeat(36, true), repeat(12, false))}})),
       12 * hybridLayer, 0, hybridLayer, 12, 0, false, "", "medium", {"12 of 48 layers grow with context"}},
      {"recurrent list of numbers",
       gguf(with(hybrid48, {{"qwen3next.attention.recurrent_layers", concat(repeat(40, 1), repeat(8, 0))}})),
       8 * hybridLayer, 0, hybridLayer, 8, 0, false, "", "medium", {"8 of 48 layers grow with context"}},
      {"recurrent list not kept falls back to the interval",
       gguf(with(hybrid48, {{"qwen3next.full_attention_interval", 3},
                            {"qwen3next.attention.recurrent_layers", nullptr}})),
       16 * hybridLayer, 0, hybridLayer, 16, 0, false, "", "medium", {"16 of 48 layers grow with context"}},
      {"gguf map missing", gguf(nullptr), 0, 0, 0, 0, 0, false, "", "", {}},
      {"no block count", llama({{"llama.block_count", "many"}}), 0, 0, 0, 0, 0, false, "", "", {}},
      {"no head size", [] {
         Json m = llama();
         m["gguf"].erase("llama.attention.key_length");
         return m;
       }(), 0, 0, 0, 0, 0, false, "", "", {}},
      {"figures too large to be finite",
       llama({{"llama.block_count", 1e300}, {"llama.attention.head_count_kv", 1e300}}), 0, 0, 0, 0, 0,
       false, "", "", {}},

      {"layer types: 52 sliding, 10 full", mlx(gemma62), 81920, 436207616, 8192, 10, 0,
       false, "", "high", {"10 of 62 layers grow with context"}},
      {"uniform with numeric text",
       mlx({{"num_hidden_layers", "32"}, {"num_attention_heads", "32"}, {"num_key_value_heads", 8},
            {"hidden_size", "4096"}}),
       32 * 4096.0, 0, 4096, 32, 0, false, "", "high", {"32 of 32 layers grow with context"}},
      {"linear layers and an unknown type",
       mlx(with(small, {{"layer_types", concat(repeat(18, "linear_attention"),
                                               concat(repeat(5, "full_attention"), {"mamba"}))}})),
       6 * 2048.0, 0, 2048, 6, 0, false, "", "medium",
       {"18 linear-attention layers have fixed state", "6 of 24 layers grow with context"}},
      {"global and window dimensions",
       mlx(with(small, {{"local_layer_ids", {0, 1, 2, 3}}, {"sliding_window", 4096},
                        {"num_global_key_value_heads", 4}, {"global_head_dim", 256},
                        {"swa_num_key_value_heads", 2}, {"swa_head_dim", 32}})),
       20 * 4096.0, 32 * 2 * 4096 * 4 * 4, 4096, 20, 0, false, "", "high",
       {"20 of 24 layers grow with context"}},
      {"latent attention ignores mtp",
       mlx({{"num_hidden_layers", 61}, {"num_attention_heads", 128}, {"hidden_size", 7168},
            {"kv_lora_rank", 512}, {"mtp", {{"num_hidden_layers", 1}}}}),
       70272, 0, 0, 0, 0, false, "", "medium", {"latent (MLA) KV cache"}},
      {"looped without a target list", mlx(looped), 24 * 2048.0, 64 * 8 * 512 * 12 * 2 * 4.0, 2048, 24,
       0, false, "", "low", {"Assumed 2x layer reuse", "24 of 48 layers grow with context"}},
      {"looped with a target list",
       mlx(with(looped, {{"model_type", "x"}, {"top_model_type", "loop"},
                         {"mtp", {{"target_layer_ids", {0, 70, 3}}, {"num_hidden_layers", 0}}}})),
       36 * 2048.0, 64 * 8 * 512 * 12 * 3 * 4.0, 2048, 36, 0, true, "", "low",
       {"Assumed 3x layer reuse", "36 of 72 layers grow with context"}},
      {"mtp without weights", mlx(with(small, {{"mtp", {{"num_hidden_layers", 1}}}, {"mtp_weights", false}})),
       24 * 2048.0, 0, 2048, 24, 0, false, kNoWeights, "high", {"24 of 24 layers grow with context"}},
      {"mtp weights unknown", mlx(with(small, {{"mtp", {{"num_hidden_layers", 1}}}})), 24 * 2048.0, 0,
       2048, 24, 1, true, "", "high", {"24 of 24 layers grow with context"}},
      {"mtp layer that is local",
       mlx(with(small, {{"mtp", {{"num_hidden_layers", 1}, {"local_layer_ids", {0}}}}, {"mtp_weights", true}})),
       24 * 2048.0, 0, 2048, 24, 0, true, "", "high", {"24 of 24 layers grow with context"}},
      {"arch null", mlx(nullptr), 0, 0, 0, 0, 0, false, "", "", {}},
      {"no head dim", mlx({{"num_hidden_layers", 4}}), 0, 0, 0, 0, 0, false, "", "", {}},
  };
  for (const auto& c : cases) {
    KvProfile p = architecture(c.model);
    EXPECT_EQ(p.perTokenBytes, c.perToken) << c.name;
    EXPECT_EQ(p.fixedBytes, c.fixed) << c.name;
    EXPECT_EQ(p.perLayerBytes, c.perLayer) << c.name;
    EXPECT_EQ(p.growingLayers, c.growing) << c.name;
    EXPECT_EQ(p.mtpLayers, c.mtpLayers) << c.name;
    EXPECT_EQ(p.mtpSupported, c.mtpSupported) << c.name;
    EXPECT_EQ(p.mtpNote, c.mtpNote) << c.name;
    EXPECT_EQ(p.confidence, c.confidence) << c.name;
    EXPECT_EQ(p.notes, c.notes) << c.name;
  }
}

}  // namespace
}  // namespace lorvane::planner
