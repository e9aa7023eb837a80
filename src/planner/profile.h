// The key/value-cache profile: what one more token of context costs a model in memory, worked
// out from its own metadata. Only some layers grow with context (full attention); sliding-window
// layers keep a fixed window, linear-attention and recurrent layers a fixed state, and latent
// attention (MLA) a compressed vector per token. Sizes assume 16-bit keys and values.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"

namespace lorvane::planner {

struct KvProfile {
  double perTokenBytes = 0;  // cache bytes per token over all growing layers
  double fixedBytes = 0;     // cache bytes independent of context (sliding windows)
  double perLayerBytes = 0;  // cache bytes per token of one full-attention layer
  double growingLayers = 0;  // layers whose cache grows with context
  double mtpLayers = 0;      // extra multi-token-prediction layers, used only with Draft MTP
  double slidingLayers = 0;  // GGUF: layers that keep a fixed window (their cost is in fixedBytes)
  double windowTokens = 0;   // GGUF: cache cells each sliding layer keeps, before the context cap
  bool mtpSupported = false;
  std::string mtpNote;     // why declared MTP layers cannot run, else empty
  std::string confidence;  // "high", "medium", "low", or empty for the zero profile
  std::vector<std::string> notes;
};

// How the engine lays out the cache of a GGUF model: the load settings that decide how many
// cells a sliding-window layer keeps. The defaults are LM Studio's own.
struct CacheLayout {
  double parallel = 4;         // llm.load.numParallelSessions
  bool unified = true;         // llm.load.useUnifiedKvCache: one cache shared by the sessions
  double physicalBatch = 512;  // llm.load.llama.physicalBatchSize
};

// The cells each sliding-window layer keeps for a window of `window` tokens: the window of
// every session plus one physical batch, padded to 256 (per session when the cache is not
// unified). The engine also caps it at the context, which a caller sizing a context applies.
double windowCells(double window, const CacheLayout& layout);

// The KV profile of one model entry of the model scan, in either the native or the host
// agent's form. Reads `format`: "gguf" reads the GGUF metadata map `gguf` (keys under
// `general.architecture`: block_count, attention.head_count, attention.head_count_kv,
// attention.key_length, attention.value_length, embedding_length, nextn_predict_layers,
// attention.recurrent_layers, full_attention_interval; per-layer lists count by their largest
// element); any other format reads the architecture object `arch` (num_hidden_layers,
// num_attention_heads, num_key_value_heads, head_dim, hidden_size, kv_lora_rank,
// qk_rope_head_dim, local_layer_ids, layer_types, model_type, top_model_type, mtp, mtp_weights,
// num_global_key_value_heads, global_head_dim, sliding_window, sliding_window_size,
// swa_num_key_value_heads, swa_head_dim). Numbers may be JSON numbers or numeric text.
// Never fails: a missing or null map, no layer count, no head size, or figures too large to be
// finite give the zero profile (all 0, no notes, empty confidence).
//
// GGUF sliding-window layers (Gemma 2 and 3, gpt-oss, Cohere 2, Llama 4, ...) are counted the
// way llama.cpp allocates them: which layers slide comes from the header's
// `attention.sliding_window_pattern` (a per-layer list, or every n-th layer full) or else the
// architecture's own pattern; each keeps `windowTokens` cells, derived from the window, the
// cache layout and the physical batch, so their cost is fixed bytes. An architecture whose
// header names a window but whose pattern is not known keeps every layer growing, with a note.
KvProfile architecture(const Json& model, const CacheLayout& layout = {});

}  // namespace lorvane::planner
