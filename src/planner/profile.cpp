#include "planner/profile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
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

// How an architecture's sliding-window layers are laid out, as llama.cpp's loader sets them
// when the header carries no `attention.sliding_window_pattern`: every `pattern`-th layer is
// full attention (the last of each group, or the first with `denseFirst`). `window` is the
// engine's own window: used when the header names none (`ifAbsent`), or always (`forced`).
struct SlidingRule {
  std::string_view arch;
  double pattern;
  bool denseFirst = false;
  double window = 0;
  bool ifAbsent = false;
  bool forced = false;
};

constexpr SlidingRule kSlidingRules[] = {
    {"gemma2", 2, false, 4096, true, false},
    {"gemma3", 6},
    {"cohere2", 4},
    {"cohere2moe", 4, true},
    {"gpt-oss", 2},
    {"llama4", 4, false, 8192, true, true},  // chunked attention, chunks of 8,192
    {"olmo2", 4},
    {"afmoe", 4},
    {"exaone-moe", 4, false, 128, true, false},
    {"smallthinker", 4, true, 4096, false, true},
};

// Architectures whose headers name a window that llama.cpp does not use: a full cache.
constexpr std::string_view kWindowIgnored[] = {"phi3"};

// "4608" as "4,608".
std::string grouped(double v) {
  std::string digits = fmt::format("{:.0f}", v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0 && std::isdigit(static_cast<unsigned char>(digits[i - 1])))
      out += ',';
    out += digits[i];
  }
  return out;
}

// The number of sliding layers among the first `layers`, by llama.cpp's rule for a pattern of
// n (n - 1 of every n layers slide): none slide for n = 1, all for n = 0. Counted per group, not
// per layer: a crafted header may claim 1e300 layers.
double patternSliding(double n, bool denseFirst, double layers) {
  layers = std::floor(layers);
  n = std::floor(n);
  if (n == 0) return layers;
  double groups = std::floor(layers / n);
  double rest = layers - groups * n;
  return groups * (n - 1) + (denseFirst ? std::max(0.0, rest - 1) : std::min(rest, n - 1));
}

KvProfile fromGguf(const Json& meta, const CacheLayout& layout) {
  const std::string arch = textAt(meta, "general.architecture");
  std::string prefix = arch + ".";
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
  double valueLength = firstPositive(read("attention.value_length"), keyLength);
  p.perLayerBytes = (valueLength + keyLength) * kvHeads * 2;
  p.confidence = "medium";

  // The native reader stores an array it did not keep (or an empty one) as null, and the host
  // agent leaves it out; both fall back to the interval rule.
  const Json& recurrent = member(meta, prefix + "attention.recurrent_layers");
  const Json& windowKey = member(meta, prefix + "attention.sliding_window");
  const std::string patternName = prefix + "attention.sliding_window_pattern";
  const Json& patternKey = member(meta, patternName);
  // A pattern list the reader did not keep is there as null: present, but unknown.
  const bool patternPresent = meta.is_object() && meta.contains(patternName);
  const SlidingRule* rule = nullptr;
  for (const SlidingRule& r : kSlidingRules)
    if (r.arch == arch) rule = &r;
  std::string note;

  if (recurrent.is_array() && !recurrent.empty()) {
    double attention = 0;
    for (const auto& layer : recurrent) {
      bool isRecurrent = layer.is_boolean() ? layer.get<bool>() : num(layer) != 0;
      if (!isRecurrent) ++attention;
    }
    growing = attention - p.mtpLayers;
  } else if (double interval = read("full_attention_interval"); interval > 0) {
    growing = std::floor(growing / interval);
  } else if (rule || patternPresent) {
    double window = num(windowKey);
    if (rule && (rule->forced || (windowKey.is_null() && rule->ifAbsent))) window = rule->window;
    if (!windowKey.is_null() && num(windowKey) == 0) window = 0;  // the header turns it off
    double sliding = 0;
    bool known = true;
    if (patternKey.is_array()) {
      // One flag per layer; the MTP layers past the main stack never slide.
      for (size_t il = 0; il < patternKey.size() && il < growing; ++il) {
        const Json& flag = patternKey[il];
        if (flag.is_boolean() ? flag.get<bool>() : num(flag) != 0) ++sliding;
      }
    } else if (patternKey.is_number() && num(patternKey) >= 0) {
      sliding = patternSliding(num(patternKey), rule && rule->denseFirst, growing);
    } else if (rule && !patternPresent) {
      sliding = patternSliding(rule->pattern, rule->denseFirst, growing);
    } else {
      known = false;  // a pattern list too long to keep
    }
    if (window > 0 && sliding > 0 && known) {
      double slidingKey = firstPositive(read("attention.key_length_swa"), keyLength);
      double slidingValue = firstPositive(read("attention.value_length_swa"), valueLength);
      p.slidingLayers = sliding;
      p.windowTokens = windowCells(window, layout);
      p.fixedBytes = sliding * (slidingKey + slidingValue) * kvHeads * 2 * p.windowTokens;
      growing -= sliding;
      note = fmt::format("{:.0f} of {:.0f} layers grow with context; {:.0f} sliding-window layers keep {} tokens",
                         growing, layers, sliding, grouped(p.windowTokens));
    } else if (window > 0 && !known) {
      note = layersNote(growing, layers) + "; which layers slide is not known, so all are counted";
    }
  } else if (num(windowKey) > 0 &&
             std::find(std::begin(kWindowIgnored), std::end(kWindowIgnored), arch) == std::end(kWindowIgnored)) {
    note = layersNote(growing, layers) + fmt::format(
        "; the header names a {} token sliding window, but which layers slide is not known for {}, so "
        "all are counted",
        grouped(num(windowKey)), arch);
  }

  p.perTokenBytes = growing * p.perLayerBytes;
  p.growingLayers = growing;
  p.notes.push_back(note.empty() ? layersNote(growing, layers) : note);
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

double windowCells(double window, const CacheLayout& layout) {
  double sessions = std::max(1.0, std::floor(layout.parallel));
  double batch = layout.physicalBatch > 0 ? layout.physicalBatch : 512;
  auto pad = [](double cells) { return std::ceil(cells / 256) * 256; };
  // llama.cpp pads every sliding-window cache to 256 cells.
  if (layout.unified) return pad(window * sessions + batch);
  return sessions * pad(window + batch);
}

KvProfile architecture(const Json& model, const CacheLayout& layout) {
  KvProfile p = textAt(model, "format") == "gguf" ? fromGguf(member(model, "gguf"), layout)
                                                  : fromArch(member(model, "arch"));
  // Crafted headers (float64 layer counts near 1e308) can overflow; a profile that is not
  // finite would put NaN into the proposal, so it counts as no profile.
  for (double v : {p.perTokenBytes, p.fixedBytes, p.perLayerBytes, p.growingLayers, p.mtpLayers,
                   p.slidingLayers, p.windowTokens})
    if (!std::isfinite(v)) return {};
  return p;
}

}  // namespace lorvane::planner
