/*
 * Checks how `architecture` turns a model's metadata into the memory its key/value cache needs:
 * bytes that grow with each context token, and bytes that stay fixed. One table covers GGUF
 * headers and safetensors configs with a default cache layout; the other covers sliding-window
 * GGUF layers under several layouts. Small helpers build a base description and override single
 * members, and each expected figure follows from heads, head size, layers and window. Missing or
 * unusable metadata has to give an all-zero profile.
 */
#include "planner/profile.h"

#include <gtest/gtest.h>

namespace lorvane::planner {
namespace {

// Passing null keeps the `gguf` member but leaves it without a header, which is the "gguf map
// missing" case.
Json gguf(Json meta) { return {{"format", "gguf"}, {"gguf", std::move(meta)}}; }
Json mlx(Json arch) { return {{"format", "safetensors"}, {"arch", std::move(arch)}}; }

// A llama-style header with the given members added or replaced.
Json llama(Json extra = Json::object()) {
  // These figures give (128 + 128) × 8 KV heads × 2 bytes = 4,096 bytes per layer and token, and
  // 32 layers make the 131,072 that many cases expect. With no value length given, the key length
  // is used for both.
  Json meta = {{"general.architecture", "llama"},
               {"llama.block_count", 32},
               {"llama.attention.head_count", 32},
               {"llama.attention.head_count_kv", 8},
               {"llama.attention.key_length", 128}};
  // A null in `extra` is stored as null and does not remove the member, so cases that need a
  // member gone erase it afterwards.
  meta.update(extra);
  return gguf(meta);
}

std::vector<Json> repeat(int n, Json value) { return std::vector<Json>(n, value); }

// Returns a Json array, which converts back to a vector when one call is nested in another, as in
// the case with linear layers.
Json concat(std::vector<Json> a, const std::vector<Json>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  Json model;
  // `perToken` is `growing` times `perLayer`, except for latent attention, which reports only the
  // total: 61 layers at 1,152 bytes make 70,272.
  double perToken, fixed, perLayer, growing, mtpLayers;
  bool mtpSupported;
  const char* mtpNote;
  // GGUF headers give "medium". Safetensors configs give "high", lowered to "medium" by an unknown
  // layer type or latent attention and to "low" by assumed layer reuse. It is blank when there is
  // no profile.
  const char* confidence;
  std::vector<std::string> notes;
};

const char* const kNoWeights =
    "The model declares MTP layers but this download lacks their weights.";

TEST(Architecture, WorkedCases) {
  // An interval of 4 makes 48 / 4 = 12 layers grow. One next-token layer leaves 47 for the
  // pattern, so 11 grow, though the note still counts 48. A recurrent list overrides the interval:
  // 36 true and 12 false give 12, where an interval of 3 would give 16. A null list falls back to
  // the interval.
  Json hybrid48 = {{"general.architecture", "qwen3next"},
                   {"qwen3next.block_count", 48},
                   {"qwen3next.attention.head_count", 16},
                   {"qwen3next.attention.head_count_kv", 2},
                   {"qwen3next.attention.key_length", 256}};
  // Takes the base by value, so `hybrid48`, `small` and `looped` stay unchanged for the cases that
  // follow.
  auto with = [](Json base, Json extra) {
    base.update(extra);
    return base;
  };
  // Each layer takes (128 + 128) × 16 × 2 = 8,192 bytes per token. The 10 full layers give 81,920,
  // and the 52 sliding ones hold 1,024 tokens each: 52 × 1,024 × 8,192 = 436,207,616 fixed bytes.
  Json gemma62 = {
      {"num_hidden_layers", 62},
      {"num_attention_heads", 32},
      {"num_key_value_heads", 16},
      {"head_dim", 128},
      {"sliding_window", 1024},
      {"layer_types", concat(repeat(52, "sliding_attention"), repeat(10, "full_attention"))}};
  // (64 + 64) × 8 × 2 = 2,048 bytes per layer and token, the figure behind the cases built on it.
  Json small = {{"num_hidden_layers", 24},
                {"num_attention_heads", 16},
                {"num_key_value_heads", 8},
                {"head_dim", 64}};
  // Twelve of the 24 layers are local, with a window of 512 tokens. Reuse multiplies both kinds:
  // 2x gives 24 growing layers of 48, and 3x gives 36 of 72. In the 3x case the target ids reach
  // 70, beyond the 48 layers that two passes provide.
  Json looped = with(small, {{"model_type", "looplm"},
                             {"local_layer_ids", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}},
                             {"sliding_window_size", 512}});
  // Key plus value length, times 2 KV heads, times 2 bytes per number: 2,048.
  const double hybridLayer = (256 + 256) * 2 * 2;

  // A factor of 4 in the fixed figures stands for two tensors of 2-byte numbers. With separate
  // window dimensions, the 4 local layers use 32 × 2 heads × 4,096 tokens, while the 20 global
  // ones use (256 + 256) × 4 × 2 = 4,096 bytes per token. A product that overflows to infinity
  // gives the empty profile instead of a huge number.
  const Case cases[] = {
      {"llama header", llama(), 131072, 0, 4096, 32, 0, false, "", "medium",
       {"32 of 32 layers grow with context"}},
      {"key length from embedding length",
       [] {
         Json m = llama({{"llama.embedding_length", 4096}});
         // Without a key length the head size comes from the embedding: 4,096 / 32 heads = 128,
         // the same result as the plain header.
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
         // With no embedding length either, the head size cannot be derived, so every figure is
         // zero and there is no note.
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
    // Exact comparison works because the expected figures are whole numbers that a double holds
    // without rounding.
    EXPECT_EQ(p.perTokenBytes, c.perToken) << c.name;
    EXPECT_EQ(p.fixedBytes, c.fixed) << c.name;
    EXPECT_EQ(p.perLayerBytes, c.perLayer) << c.name;
    EXPECT_EQ(p.growingLayers, c.growing) << c.name;
    // Layers and support are separate answers: an MTP layer that is itself local, or a declared
    // count of 0, adds no layer although MTP is still supported. Only known missing weights turn
    // support off and set the note; unknown weights do not.
    EXPECT_EQ(p.mtpLayers, c.mtpLayers) << c.name;
    EXPECT_EQ(p.mtpSupported, c.mtpSupported) << c.name;
    EXPECT_EQ(p.mtpNote, c.mtpNote) << c.name;
    EXPECT_EQ(p.confidence, c.confidence) << c.name;
    EXPECT_EQ(p.notes, c.notes) << c.name;
  }
}

// Sliding-window GGUF layers, counted as llama.cpp allocates them: which layers slide, and how
// many cells each keeps for the window, the sessions, the unified cache and the physical batch.
TEST(Architecture, SlidingWindowLayersKeepAFixedWindow) {
  // Gemma 3 12B: 48 layers, 8 KV heads of 256, every sixth layer full.
  auto gemma3 = [](Json extra = Json::object()) {
    Json meta = {{"general.architecture", "gemma3"},
                 {"gemma3.block_count", 48},
                 {"gemma3.attention.head_count", 16},
                 {"gemma3.attention.head_count_kv", 8},
                 {"gemma3.attention.key_length", 256},
                 {"gemma3.attention.value_length", 256},
                 {"gemma3.attention.sliding_window", 1024}};
    meta.update(extra);
    return gguf(meta);
  };
  // 8,192 bytes. At the default layout, 40 sliding layers × 8,192 × 4,608 cells = 1,509,949,440
  // fixed bytes.
  const double layer = (256 + 256) * 8 * 2;  // bytes per cell of one layer
  // Gives no window and no value length. A case without a window in `extra` therefore shows what
  // is known of the architecture itself, such as 4,096 tokens for gemma2 and 8,192 for llama4.
  auto header = [](const char* arch, int layers, Json extra) {
    std::string a = arch;
    Json meta = {{"general.architecture", a},
                 {a + ".block_count", layers},
                 {a + ".attention.head_count", 8},
                 {a + ".attention.head_count_kv", 2},
                 {a + ".attention.key_length", 64}};
    meta.update(extra);
    return gguf(meta);
  };
  const double small = (64 + 64) * 2 * 2;
  std::vector<Json> halves;
  // Alternates by layer, so 12 of the 24 entries are true and 12 false.
  for (int i = 0; i < 24; ++i) halves.push_back(i % 2 == 0);

  struct SwaCase {
    const char* name;
    Json model;
    // In order: sessions, whether they share one cache, and the physical batch. Empty braces
    // behave like {4, true, 512}.
    CacheLayout layout;
    // `cells` is what one sliding layer keeps over all sessions. A shared cache holds window ×
    // sessions + batch, 1,024 × 4 + 512 = 4,608; separate caches hold 4 × (1,024 + 512) = 6,144.
    // Sums are rounded up to a multiple of 256, so 1,024 + 300 becomes 1,536.
    double growing, sliding, cells, fixed;
    std::string note;
  };
  // A pattern in the header comes before the one known for the architecture. The place of the full
  // layer in its group matters when the count does not divide evenly: full layers 0, 4 and 8 of 10
  // make 3, where the last of every four would make 2. Where the pattern is unknown, every layer
  // counts as growing, so the estimate errs on the high side. Separate window lengths change only
  // the sliding layers: (128 + 128) × 2 × 2 = 1,024 bytes per cell.
  const SwaCase cases[] = {
      {"gemma 3 at LM Studio's defaults", gemma3(), {}, 8, 40, 4608, 40 * layer * 4608,
       "8 of 48 layers grow with context; 40 sliding-window layers keep 4,608 tokens"},
      {"gemma 3, window 512, one sequence", gemma3({{"gemma3.attention.sliding_window", 512}}), {1, true, 512}, 8,
       40, 1024, 40 * layer * 1024, "8 of 48 layers grow with context; 40 sliding-window layers keep 1,024 tokens"},
      {"separate caches per session", gemma3(), {4, false, 512}, 8, 40, 4 * 1536, 40 * layer * 6144,
       "8 of 48 layers grow with context; 40 sliding-window layers keep 6,144 tokens"},
      {"physical batch padded to 256", gemma3(), {1, true, 300}, 8, 40, 1536, 40 * layer * 1536,
       "8 of 48 layers grow with context; 40 sliding-window layers keep 1,536 tokens"},
      {"gemma 3 without a window has a full cache", [&] {
         Json m = gemma3();
         // The architecture's pattern is known, but without a window nothing slides and all 48
         // layers grow.
         m["gguf"].erase("gemma3.attention.sliding_window");
         return m;
       }(), {}, 48, 0, 0, 0, "48 of 48 layers grow with context"},
      {"gpt-oss: every other layer", header("gpt-oss", 24, {{"gpt-oss.attention.sliding_window", 128}}), {}, 12, 12,
       1024, 12 * small * 1024, "12 of 24 layers grow with context; 12 sliding-window layers keep 1,024 tokens"},
      {"gemma 2 without the key uses its 4,096 window", header("gemma2", 26, Json::object()), {1, true, 512}, 13, 13, 4608,
       13 * small * 4608, "13 of 26 layers grow with context; 13 sliding-window layers keep 4,608 tokens"},
      {"llama 4 chunks of 8,192", header("llama4", 48, Json::object()), {1, true, 512}, 12, 36, 8704, 36 * small * 8704,
       "12 of 48 layers grow with context; 36 sliding-window layers keep 8,704 tokens"},
      {"cohere 2 moe: the first of every four is full",
       header("cohere2moe", 10, {{"cohere2moe.attention.sliding_window", 256}}), {1, true, 512}, 3, 7, 768,
       7 * small * 768, "3 of 10 layers grow with context; 7 sliding-window layers keep 768 tokens"},
      {"pattern number from the header", header("gemma3", 48, {{"gemma3.attention.sliding_window", 1024},
                                                              {"gemma3.attention.sliding_window_pattern", 4}}),
       {}, 12, 36, 4608, 36 * small * 4608,
       "12 of 48 layers grow with context; 36 sliding-window layers keep 4,608 tokens"},
      {"pattern list from the header, any architecture",
       header("newarch", 24, {{"newarch.attention.sliding_window", 512},
                              {"newarch.attention.sliding_window_pattern", halves},
                              {"newarch.attention.key_length_swa", 128},
                              {"newarch.attention.value_length_swa", 128}}),
       {1, true, 512}, 12, 12, 1024, 12 * (128 + 128) * 2 * 2 * 1024.0,
       "12 of 24 layers grow with context; 12 sliding-window layers keep 1,024 tokens"},
      {"phi3 names a window llama.cpp does not use", header("phi3", 32, {{"phi3.attention.sliding_window", 2047}}),
       {}, 32, 0, 0, 0, "32 of 32 layers grow with context"},
      {"unknown pattern keeps every layer and says so",
       header("mystery", 32, {{"mystery.attention.sliding_window", 4096}}), {}, 32, 0, 0, 0,
       "32 of 32 layers grow with context; the header names a 4,096 token sliding window, but which layers "
       "slide is not known for mystery, so all are counted"},
      {"pattern list too long to keep", gemma3({{"gemma3.attention.sliding_window_pattern", nullptr}}), {}, 48, 0, 0,
       0, "48 of 48 layers grow with context; which layers slide is not known, so all are counted"},
      {"window of 0 turns sliding off", header("gpt-oss", 24, {{"gpt-oss.attention.sliding_window", 0}}), {}, 24, 0,
       0, 0, "24 of 24 layers grow with context"},
  };
  for (const auto& c : cases) {
    KvProfile p = architecture(c.model, c.layout);
    EXPECT_EQ(p.growingLayers, c.growing) << c.name;
    EXPECT_EQ(p.slidingLayers, c.sliding) << c.name;
    EXPECT_EQ(p.windowTokens, c.cells) << c.name;
    EXPECT_EQ(p.fixedBytes, c.fixed) << c.name;
    // Sliding layers must add nothing per token; their whole cost is in the fixed bytes.
    EXPECT_EQ(p.perTokenBytes, c.growing * p.perLayerBytes) << c.name;
    // Exactly one note is expected, so any warning has to be part of the same sentence as the
    // layer counts.
    EXPECT_EQ(p.notes, std::vector<std::string>{c.note}) << c.name;
  }

  // A crafted layer count is counted by groups, not walked layer by layer.
  KvProfile huge = architecture(gemma3({{"gemma3.block_count", 6e15}}));
  // Five of every six layers slide, and 5e15 is below 2^53, so the double holds the count exactly.
  EXPECT_EQ(huge.slidingLayers, 5e15);
}

}  // namespace
}  // namespace lorvane::planner
