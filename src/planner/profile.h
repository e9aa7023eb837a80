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
  bool mtpSupported = false;
  std::string mtpNote;     // why declared MTP layers cannot run, else empty
  std::string confidence;  // "high", "medium", "low", or empty for the zero profile
  std::vector<std::string> notes;
};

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
KvProfile architecture(const Json& model);

}  // namespace lorvane::planner
