// The memory budget, the context ladder and the proposed config of each concrete model.
// Sizing is worst-case: the whole KV cache of the proposed context must fit beside the
// weights, so a conversation that reaches the full context never runs out of memory.
// Everything here is a pure function of its arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "planner/config_document.h"
#include "support/json.h"
#include "support/result.h"

namespace lorvane::planner {

struct Budget {
  double bytes = 0;   // whole bytes; 0 when memory size is unknown
  std::string label;  // why, e.g. "70% of 32 GiB RAM"
};

// The memory budget. Reads from `memory` (the probe's memory block) `total_bytes`,
// `vram_bytes` and `gpu_wired_limit_bytes`, and from `settings` `memory_budget_gb` and
// `memory_budget_percent` (null, absent or non-numeric values count as 0; a share of 0 means
// 70). Label: "set manually in Settings", "GPU wired-memory limit",
// "memory size unknown, set a budget in Settings" (bytes 0; also when the figures overflow to
// infinity) or "<share>% of <n> GiB VRAM|RAM". The bytes are always finite.
Budget budget(const Json& memory, const Json& settings);

// Everything `propose` reads. The references must outlive the call only; pass `Json()` for an
// absent estimate or choice:
//   propose({.model = m, .entry = e, .currentText = text, .memory = mem, .settings = s,
//            .estimate = est, .mtpChoice = Json(), .hub = group.hub});
struct ProposalInputs {
  // The model entry of the model scan: `rel`, `format`, `size_bytes`, `mmproj_bytes` (list),
  // `gguf` (metadata map: the KV keys of `architecture`, `<arch>.context_length`,
  // `general.sampling.temp|top_k|top_p`) or `arch` (`max_position_embeddings`,
  // `model_max_length` and the KV keys), `vocab`.
  const Json& model;
  // The LM Studio library entry (an `lms ls --json` element); reads `maxContextLength`.
  const Json& entry;
  // The text of the model's current config file; nothing when it has no file. Its load fields
  // llm.load.numParallelSessions, llm.load.useUnifiedKvCache and llm.load.llama.physicalBatchSize
  // decide the sliding-window cache (CacheLayout).
  std::optional<std::string_view> currentText = std::nullopt;
  // The probe's memory block, as for `budget`.
  const Json& memory;
  // The settings map: `budget`'s keys, `context_cap` (0 = none), `kv_quant_gguf` (absent:
  // "auto") and `kv_quant_mlx` (absent: "never"), each "auto" or "never".
  const Json& settings;
  // LM Studio's own estimate {`per_token`, `base`} for this model (see estimateForVariant);
  // null when there is none.
  const Json& estimate;
  // The stored Draft MTP choice {`enabled`: bool, `reason`: text}; null when none is stored.
  const Json& mtpChoice;
  // The model came from LM Studio's hub (which ships its own sampling defaults).
  bool hub = false;
};

// The proposal map of one concrete model, with the keys `rel` (model rel + ".json"),
// `concrete`, `format`, `weights_bytes`, `overhead_bytes`, `kv_per_token_base`,
// `kv_mtp_extra`, `kv_per_token`, `kv_fixed`, `kv_window_tokens` (the cells each sliding-window
// layer keeps, of which `kv_fixed` is the cost; the engine keeps no more than the context;
// 0 without sliding layers or with LM Studio's estimate), `kv_source`, `kv_confidence`, `kv_notes`,
// `budget_bytes`, `model_max_context`, `current_context`, `proposed_context`, `kv_quantized`,
// `mtp_supported`, `mtp_note`, `mtp_current`, `mtp_proposed`, `current_text`, `proposed_text`
// (the edited document's text when anything changed, else `current_text`; null with no file
// and no change), `changes` (change records in order), `warnings` (texts in order) and
// `vocab`. Whole-number figures are JSON integers; every figure is finite.
// Fails only on the current text: "invalid config for <model rel>" when it is not exactly one
// JSON object, "invalid config section" / "invalid fields" when a section or its field list
// that must be edited has the wrong type. Unusable metadata is not a failure: the map then
// carries the warning "Could not determine KV cost. Context left unchanged.".
Result<Json> propose(const ProposalInputs& in);

// The bytes of a model entry's own files: `size_bytes` plus its `mmproj_bytes`.
double fileBytes(const Json& model);

// LM Studio's estimate {`per_token`, `base`} taken for the variant `measured` (the one its
// model key loads), as it applies to `model`, another GGUF variant of the same library entry:
// the per-token cost carries over (same architecture) and the base moves by the difference of
// their files. Null when `estimate` is not an object.
Json estimateForVariant(const Json& estimate, const Json& measured, const Json& model);

// Whether a config holds an 8-bit KV cache: for `format` "gguf" the value of
// `llm.load.llama.kCacheQuantizationType` is an object whose `checked` is true; for any other
// format the value of `llm.load.mlx.kvCacheQuantization` is an object whose `enabled` is true.
bool eightBitCache(const ConfigDocument& doc, std::string_view format);

// The memory (bytes, a JSON number) that the config text `current_text` of a proposal map
// needs: `weights_bytes` + `overhead_bytes` + (`kv_fixed` + context × per-token) × factor,
// where per-token is `kv_per_token_base` plus `kv_mtp_extra` when Draft MTP is the JSON true,
// and factor is 0.53125 with an 8-bit cache (by the proposal's `format`; the whole cache, fixed
// window included, is 8-bit), else 1. Null when the text is missing or not a JSON object, or
// when the context or `kv_per_token_base` is not above 0.
Json currentMemory(const Json& proposal);

}  // namespace lorvane::planner
