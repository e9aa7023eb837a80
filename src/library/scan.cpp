/*
 * Describes the models under one root, and the hub manifests, as JSON. scanModels takes folders
 * from a queue and sorts each listing into a size total, projector sizes, safetensors shards and
 * GGUF files; entries are built only after that, because they need figures from the whole folder.
 * GGUF files are described by their header, safetensors folders by config.json, and tensor names
 * are looked up only when that config mentions multi-token prediction. A problem with one file
 * becomes a null, a skip or an error text, and the walk goes on.
 */
#include "library/scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <system_error>

#include "library/gguf.h"
#include "support/files.h"
#include "support/text.h"

namespace lorvane::library {
namespace fs = std::filesystem;
namespace {

// The file's modification time in nanoseconds (of a link's target); 0 when it cannot be read.
std::int64_t modifiedNs(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Checked against the length a shard states for its header, before a buffer of that length is
// allocated.
constexpr std::uint64_t kMaxTensorHeader = 104857600;
constexpr std::uint64_t kMaxSideFile = 104857600;  // config.json, shard index, hub manifest

// Side files are read whole, so they are read only when they are regular files of a bounded
// size: a FIFO named config.json would block the scan, and a huge one would fill memory. A file
// that fails here counts as unreadable.
bool readableSideFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return false;
  std::uint64_t size = fs::file_size(path, ec);
  return !ec && size <= kMaxSideFile;
}

// Only the name is lowered, so `ext` must be passed in lower case.
bool hasExtensionAnyCase(const std::string& name, std::string_view ext) {
  if (name.size() < ext.size()) return false;
  return lowerAscii(name.substr(name.size() - ext.size())) == ext;
}

// A whole number stays an integer in JSON ("1", not "1.0").
Json numberValue(double v) {
  // 9e15 lies just under 2^53, up to which a double holds every whole number exactly, so the cast
  // loses nothing. NaN fails the first test and infinity the second; neither reaches the cast.
  if (std::floor(v) == v && std::fabs(v) < 9e15) return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

// Names in byte order; an unlistable folder gives none.
std::vector<std::string> listNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  while (!ec && it != end) {
    names.push_back(it->path().filename().string());
    it.increment(ec);
  }
  // An error part-way also drops the names already read, so a folder is listed whole or not at
  // all.
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

// One item of the walk: `path` is what gets opened, `rel` is what the entries report.
struct Folder {
  fs::path path;
  std::string rel;  // "" for the root; '/' separators
};

// Returns a copy of the language model's part of config.json with `top_model_type` added, plus
// `mtp` and `mtp_weights` where they apply. The part is the first of text_config and llm_config
// that is an object, else the whole config.
Json safetensorsArch(const fs::path& dir, const std::vector<fs::path>& shards) {
  if (!readableSideFile(dir / "config.json")) return nullptr;
  auto config = readMap(dir / "config.json");
  if (!config) return nullptr;
  const Json& top = *config;
  const Json* textConfig = &top;
  for (const char* nested : {"text_config", "llm_config"}) {
    auto it = top.find(nested);
    if (it != top.end() && it->is_object()) {
      textConfig = &*it;
      break;
    }
  }
  Json arch = *textConfig;
  auto modelType = top.find("model_type");
  // A nested config can have a model_type of its own, so the outer one is kept under a separate
  // key.
  arch["top_model_type"] = modelType == top.end() ? Json(nullptr) : *modelType;

  // Stays null unless the config announces prediction layers. A top-level mtp_config object wins;
  // otherwise the first positive count is wrapped in the same shape, so num_nextn_predict_layers
  // of 1 gives {"num_hidden_layers": 1}.
  Json mtp;
  auto mtpConfig = top.find("mtp_config");
  if (mtpConfig != top.end() && mtpConfig->is_object()) {
    mtp = *mtpConfig;
  } else {
    for (const char* k : {"mtp_num_hidden_layers", "num_nextn_predict_layers"}) {
      double n = num(textConfig->value(k, Json()));
      if (n > 0) {
        mtp = Json{{"num_hidden_layers", numberValue(n)}};
        break;
      }
    }
  }
  if (mtp.is_object()) {
    arch["mtp"] = mtp;
    auto weights = mtpWeights(dir, shards, num(textConfig->value("num_hidden_layers", Json())));
    // When the tensor names cannot be read the key is left out, which keeps "not known" apart from
    // false.
    if (weights) arch["mtp_weights"] = *weights;
  }
  return arch;
}

bool isWordChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A dotted part starting with "mtp" or "nextn", in any case.
bool hasMtpPart(const std::string& name) {
  std::string l = lowerAscii(name);
  // `start` may equal the size after a trailing dot; substr still allows that and yields an empty
  // part. "model.mtp_block.0" matches at its second part, while "model.smtp.0" does not match.
  for (std::size_t start = 0; start <= l.size();) {
    std::string_view part = std::string_view(l).substr(start);
    if (part.starts_with("mtp") || part.starts_with("nextn")) return true;
    std::size_t dot = l.find('.', start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return false;
}

// The layer number of the first "layers.<digits>." that starts at a word boundary.
std::optional<double> layerNumber(const std::string& name) {
  static constexpr std::string_view kLayers = "layers.";
  for (std::size_t at = name.find(kLayers); at != std::string::npos;
       at = name.find(kLayers, at + 1)) {
    // "model.layers.61.mlp" passes, but in "sublayers.3." the match follows a letter and the
    // search moves on.
    if (at > 0 && isWordChar(name[at - 1])) continue;
    std::size_t p = at + kLayers.size(), digits = p;
    while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
    if (digits == p || digits >= name.size() || name[digits] != '.') continue;
    // strtod takes a digit run of any length without throwing, and the caller compares with a
    // double anyway.
    return std::strtod(name.substr(p, digits - p).c_str(), nullptr);
  }
  return std::nullopt;
}

// Layers count from 0, so with 61 hidden layers "model.layers.60." is an ordinary layer and
// "model.layers.61." is an extra one. Vision towers number their layers separately and are left
// out. A layer count of 0 turns the number test off and leaves only the name test.
bool isMtpTensor(const std::string& name, double numHiddenLayers) {
  if (hasMtpPart(name)) return true;
  if (numHiddenLayers <= 0) return false;
  auto layer = layerNumber(name);
  return layer && *layer >= numHiddenLayers && name.find("vision") == std::string::npos &&
         name.find("visual") == std::string::npos;
}

// Looks at keys only, so it serves both the index's weight_map and a shard header, which are each
// keyed by tensor name.
bool anyMtpTensor(const Json& names, double numHiddenLayers) {
  if (!names.is_object()) return false;
  for (auto it = names.begin(); it != names.end(); ++it)
    if (isMtpTensor(it.key(), numHiddenLayers)) return true;
  return false;
}

// Reads the JSON at the front of a safetensors file, which follows an 8-byte little-endian length.
// The tensor data behind it is not touched.
Result<Json> shardHeader(const fs::path& shard) {
  std::ifstream in(shard, std::ios::binary);
  if (!in) return fail("open " + shard.string() + ": " + std::strerror(errno));
  unsigned char len[8];
  if (!in.read(reinterpret_cast<char*>(len), 8)) return fail("bad tensor header");
  std::uint64_t n = 0;
  // Starts from the last byte, the most significant one: the bytes 10 01 followed by six zeros (in
  // hex) give 0x110, or 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len[i];
  if (n > kMaxTensorHeader) return fail("bad tensor header");
  std::string bytes(n, '\0');
  // A file that ends before n bytes sets the stream's fail state, so a truncated header is
  // reported and not parsed.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(n))) return fail("bad tensor header");
  auto parsed = parseJson(bytes);
  if (!parsed) return parsed;
  if (!parsed->is_object()) return fail("bad tensor header");
  return parsed;
}

}  // namespace

Result<bool> mtpWeights(const fs::path& folder, const std::vector<fs::path>& shards,
                        double numHiddenLayers) {
  fs::path indexPath = folder / "model.safetensors.index.json";
  if (readableSideFile(indexPath)) {
    if (auto index = readFile(indexPath)) {
      if (auto parsed = parseJson(*index)) {
        const Json& doc = *parsed;
        // An index that parses but has no weight_map settles the answer as false; the shards are
        // opened only when the index cannot be read or parsed. The check must also come before the
        // lookup below, which requires the key to exist in a const object.
        if (!doc.is_object() || !doc.contains("weight_map")) return false;
        return anyMtpTensor(doc["weight_map"], numHiddenLayers);
      }
    }
  }
  for (const auto& shard : shards) {
    auto names = shardHeader(shard);
    // A bad shard ends the search with its error, unless an earlier shard has already answered
    // true.
    if (!names) return std::unexpected(names.error());
    if (anyMtpTensor(*names, numHiddenLayers)) return true;
  }
  return false;
}

Json scanModels(const fs::path& root) {
  Json entries = Json::array();
  std::deque<Folder> queue{{root, ""}};
  while (!queue.empty()) {
    Folder folder = std::move(queue.front());
    queue.pop_front();
    bool isRoot = folder.rel.empty();
    // The root "" and "org" have no slash, so their subfolders are queued; "org/model" has one, so
    // only its files are read.
    bool descend = folder.rel.find('/') == std::string::npos;

    // Counts every regular file in the folder, so a safetensors entry's size includes its config
    // and tokenizer files.
    std::uint64_t total = 0;
    Json projectors = Json::array();
    std::vector<fs::path> shards;
    struct GgufFile {
      std::string name;
      std::uint64_t size;
      std::int64_t modifiedNs;
    };
    std::vector<GgufFile> ggufFiles;
    for (const std::string& name : listNames(folder.path)) {
      fs::path path = folder.path / name;
      std::string rel = isRoot ? name : folder.rel + "/" + name;
      std::error_code ec;
      // Does not follow links, so a link to a folder shows up as a link here and is not queued.
      fs::file_status st = fs::symlink_status(path, ec);
      if (ec) continue;
      if (fs::is_directory(st)) {
        if (descend && !name.starts_with(".")) queue.push_back({path, rel});
        continue;
      }
      if (fs::is_symlink(st)) {
        st = fs::status(path, ec);
        if (ec || fs::is_directory(st)) continue;  // dangling, or a folder link: never descended
      }
      // Only regular files have a size to count and a header to read; a FIFO would block.
      if (!fs::is_regular_file(st)) continue;
      std::uint64_t size = fs::file_size(path, ec);
      if (ec) continue;
      total += size;
      if (isRoot) continue;
      // Tested before the extension, because projector files usually end in .gguf too and would be
      // listed as models.
      if (lowerAscii(name).starts_with("mmproj")) {
        projectors.push_back(size);
      } else if (hasExtensionAnyCase(name, ".gguf")) {
        ggufFiles.push_back({name, size, modifiedNs(path)});
      } else if (name.ends_with(".safetensors")) {
        shards.push_back(path);
      }
    }
    if (isRoot) continue;

    std::error_code ec;
    if (!shards.empty() && fs::exists(folder.path / "config.json", ec)) {
      entries.push_back(Json{{"rel", folder.rel},
                             {"format", "safetensors"},
                             {"size_bytes", total},
                             {"arch", safetensorsArch(folder.path, shards)}});
    }
    // Runs after the listing is complete because every entry carries all projector sizes, and
    // "mmproj.gguf" sorts after a name such as "a.gguf".
    for (const auto& [name, size, modified] : ggufFiles) {
      Json entry{{"rel", folder.rel + "/" + name},
                 {"format", "gguf"},
                 {"size_bytes", size},
                 {"modified_ns", modified},
                 {"mmproj_bytes", projectors}};
      auto meta = gguf(folder.path / name);
      if (meta) {
        auto vocab = meta->find("_vocab");
        // `_vocab` can also hold a raw value that is no fingerprint, which becomes null here. The
        // copy has to be made before the map is moved on the next line.
        entry["vocab"] = vocab != meta->end() && vocab->is_object() ? *vocab : Json(nullptr);
        entry["gguf"] = std::move(*meta);
      } else {
        entry["gguf"] = nullptr;
        entry["vocab"] = nullptr;
        entry["error"] = meta.error().message;
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

Json hubMap(const fs::path& home) {
  Json hub = Json::object();
  fs::path models = home / "hub" / "models";
  for (const std::string& owner : listNames(models)) {
    for (const std::string& name : listNames(models / owner)) {
      fs::path path = models / owner / name / "manifest.json";
      if (!readableSideFile(path)) continue;
      auto manifest = readMap(path);
      if (!manifest) continue;
      Json bases = Json::array();
      auto deps = manifest->find("dependencies");
      if (deps != manifest->end() && deps->is_array()) {
        for (const Json& dep : *deps) {
          if (!dep.is_object() || textAt(dep, "purpose") != "baseModel") continue;
          auto keys = dep.find("modelKeys");
          if (keys == dep.end() || !keys->is_array()) continue;
          for (const Json& k : *keys) bases.push_back(k);
        }
      }
      // The key comes from the manifest's own owner and name fields, not from the folder names
      // that led to it.
      hub[textAt(*manifest, "owner") + "/" + textAt(*manifest, "name")] = std::move(bases);
    }
  }
  return hub;
}

}  // namespace lorvane::library
