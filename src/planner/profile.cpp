#include "planner/profile.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "planner/read.h"

namespace lorvane::planner {

namespace {

std::string layersNote(double growing, double total) {
  return fmt::format("{:.0f} of {:.0f} layers grow with context", growing, total);
}

double listLength(const Json& value) {
  return value.is_array() ? static_cast<double>(value.size()) : 0;
}

KvProfile fromGguf(const Json& meta) {
  std::string prefix = textAt(meta, "general.architecture") + ".";
  auto read = [&](std::string_view suffix) {
    return maximum(member(meta, prefix + std::string(suffix)));
  };

  double layers = read("block_count");
  double heads = firstPositive(read("attention.head_count"), 1);
  double kvHeads = firstPositive(read("attention.head_count_kv"), heads);
  double keyLength =
      firstPositive(read("attention.key_length"), std::floor(read("embedding_length") / heads));
  if (layers == 0 || keyLength == 0) return {};

  KvProfile p;
  p.mtpLayers = read("nextn_predict_layers");
  p.mtpSupported = p.mtpLayers > 0;
  double growing = layers - p.mtpLayers;
  // The native reader stores an array it did not keep (or an empty one) as null, and the host
  // agent leaves it out; both fall back to the interval rule.
  const Json& recurrent = member(meta, prefix + "attention.recurrent_layers");
  if (recurrent.is_array() && !recurrent.empty()) {
    double attention = 0;
    for (const auto& layer : recurrent) {
      bool isRecurrent = layer.is_boolean() ? layer.get<bool>() : num(layer) != 0;
      if (!isRecurrent) ++attention;
    }
    growing = attention - p.mtpLayers;
  } else if (double interval = read("full_attention_interval"); interval > 0) {
    growing = std::floor(growing / interval);
  }
  double valueLength = firstPositive(read("attention.value_length"), keyLength);

  p.perLayerBytes = (valueLength + keyLength) * kvHeads * 2;
  p.perTokenBytes = growing * p.perLayerBytes;
  p.growingLayers = growing;
  p.confidence = "medium";
  p.notes.push_back(layersNote(growing, layers));
  return p;
}

KvProfile fromArch(const Json& arch) {
  auto read = [&](std::string_view key) { return num(member(arch, key)); };

  double layers = read("num_hidden_layers");
  double heads = firstPositive(read("num_attention_heads"), 1);
  double kvHeads = firstPositive(read("num_key_value_heads"), heads);
  double headDim = firstPositive(read("head_dim"), std::floor(read("hidden_size") / heads));
  if (layers == 0 || headDim == 0) return {};

  KvProfile p;
  p.confidence = "high";

  if (double rank = read("kv_lora_rank"); rank > 0) {
    double ropeDim = firstPositive(read("qk_rope_head_dim"), 64);
    p.perTokenBytes = (ropeDim + rank) * layers * 2;
    p.confidence = "medium";
    p.notes.push_back("latent (MLA) KV cache");
    return p;
  }

  double sliding = listLength(member(arch, "local_layer_ids"));
  double growing = layers - sliding;

  const Json& types = member(arch, "layer_types");
  if (types.is_array() && !types.empty()) {
    int linear = 0;
    sliding = 0;
    growing = 0;
    for (const auto& type : types) {
      std::string t = text(type);
      if (t == "sliding_attention") {
        ++sliding;
      } else if (t == "linear_attention") {
        ++linear;
      } else {
        ++growing;
        if (t != "full_attention") p.confidence = "medium";
      }
    }
    if (linear > 0)
      p.notes.push_back(fmt::format("{} linear-attention layers have fixed state", linear));
  }

  const Json& mtp = member(arch, "mtp");
  double reuse = 1;
  if ((textAt(arch, "model_type") + textAt(arch, "top_model_type")).find("loop") !=
      std::string::npos) {
    const Json& targets = member(mtp, "target_layer_ids");
    reuse = targets.is_array() && !targets.empty() ? std::ceil((maximum(targets) + 1) / layers) : 2;
    p.confidence = "low";
    p.notes.push_back(fmt::format("Assumed {:.0f}x layer reuse", reuse));
  }
  growing *= reuse;

  double fullKvHeads = firstPositive(read("num_global_key_value_heads"), kvHeads);
  double fullHeadDim = firstPositive(read("global_head_dim"), headDim);
  p.perLayerBytes = fullHeadDim * fullKvHeads * 4;
  p.perTokenBytes = p.perLayerBytes * growing;
  p.growingLayers = growing;

  double window = firstPositive(read("sliding_window"), read("sliding_window_size"));
  double windowKvHeads = firstPositive(read("swa_num_key_value_heads"), kvHeads);
  double windowHeadDim = firstPositive(read("swa_head_dim"), headDim);
  p.fixedBytes = windowHeadDim * windowKvHeads * window * sliding * reuse * 4;
  p.notes.push_back(layersNote(growing, reuse * layers));

  if (mtp.is_object()) {
    const Json& weights = member(arch, "mtp_weights");
    if (weights.is_boolean() && !weights.get<bool>()) {
      p.mtpNote = "The model declares MTP layers but this download lacks their weights.";
    } else {
      p.mtpSupported = true;
      p.mtpLayers = std::max(
          0.0, num(member(mtp, "num_hidden_layers")) - listLength(member(mtp, "local_layer_ids")));
    }
  }
  return p;
}

}  // namespace

KvProfile architecture(const Json& model) {
  KvProfile p = textAt(model, "format") == "gguf" ? fromGguf(member(model, "gguf"))
                                                  : fromArch(member(model, "arch"));
  // Crafted headers (float64 layer counts near 1e308) can overflow; a profile that is not
  // finite would put NaN into the proposal, so it counts as no profile.
  for (double v : {p.perTokenBytes, p.fixedBytes, p.perLayerBytes, p.growingLayers, p.mtpLayers})
    if (!std::isfinite(v)) return {};
  return p;
}

}  // namespace lorvane::planner
