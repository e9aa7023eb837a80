/*
 * Joins the library list of a probe reply with the scanned models, and separately offers smaller
 * draft models to each GGUF variant. Library matching runs on lower-cased strings: scanned models
 * are indexed by rel and hub names by key, and an entry's path is tried against the first index
 * before the second. attachDrafts is a pass of its own over finished rows; it gathers its pool
 * from all rows before it writes to them, so a variant can be matched with a draft from a later
 * row.
 */
#include "library/resolve.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "support/text.h"

namespace lorvane::library {
namespace {

constexpr const char* kMlxNote = "Draft models are unavailable for MLX.";
// Also the note for a GGUF variant without a vocabulary fingerprint, since such a variant matches
// nothing.
constexpr const char* kNoDraftNote = "No smaller compatible model with the same vocabulary was found.";

std::string normalisePath(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return lowerAscii(std::move(s));
}

// A member of the draft pool: what matching needs of one selected GGUF variant, copied because
// the variants themselves are written while the pool is walked.
struct draft {
  std::string key;   // the row's model key; "" when it is not text
  std::string sha;   // the variant's vocabulary fingerprint
  double weights = 0;
  Json concrete;
  Json weightsBytes;
};

}  // namespace

bool isSelectedVariant(const Json& entry, const std::string& rel) {
  std::string s = lowerAscii(text(member(entry, "selectedVariant")));
  auto at = s.find('@');
  std::string t = at == std::string::npos ? s : s.substr(at + 1);
  // Searching for an empty string succeeds at position 0, which is how a missing selectedVariant
  // selects every model. With "org/m@Q4_K_M" the search is for "q4_k_m", found in
  // "org/m/m-Q4_K_M.gguf".
  return lowerAscii(rel).find(t) != std::string::npos;
}

std::vector<modelGroup> resolve(const Json& probe) {
  std::map<std::string, Json> byRel;  // lower-cased rel (sorted byte-wise) to its last entry
  const Json& models = member(probe, "models");
  if (models.is_array())
    for (const Json& m : models) byRel[lowerAscii(textAt(m, "rel"))] = m;

  std::map<std::string, std::vector<std::string>> hub;
  const Json& hubMap = member(probe, "hub");
  if (hubMap.is_object()) {
    for (auto it = hubMap.begin(); it != hubMap.end(); ++it) {
      std::vector<std::string> bases;
      if (it->is_array())
        for (const Json& b : *it) bases.push_back(lowerAscii(text(b)));
      hub[lowerAscii(it.key())] = std::move(bases);
    }
  }

  // A copy, because the fallback below replaces it with a list made from the scan.
  Json library = member(probe, "lms_ls");
  if (!library.is_array()) {
    library = Json::array();
    for (const auto& [_, m] : byRel) {
      std::string rel = textAt(m, "rel");
      library.push_back({{"modelKey", rel}, {"path", rel}, {"displayName", rel}, {"type", "llm"}});
    }
  }

  std::vector<modelGroup> groups;
  for (const Json& entry : library) {
    modelGroup g;
    g.entry = entry;
    std::string p = normalisePath(textAt(entry, "path"));
    // Only the path decides this flag, although the model key is also tried for base models below.
    g.hub = hub.contains(p);
    if (auto exact = byRel.find(p); exact != byRel.end()) {
      g.models.push_back(exact->second);
    } else {
      // The path and the model key can lead to the same bases, and bases can overlap; this keeps a
      // model from entering the group twice.
      std::set<std::string> taken;
      for (const std::string& key : {p, lowerAscii(textAt(entry, "modelKey"))}) {
        auto bases = hub.find(key);
        if (bases == hub.end()) continue;
        for (const std::string& b : bases->second) {
          // A base that is not itself a scanned rel is taken as a folder: "org/m" then collects
          // every GGUF file below "org/m/", and the added slash keeps "org/m2/x.gguf" out. A base
          // equal to a rel takes that one model only.
          bool folderKey = !byRel.contains(b);
          for (const auto& [rel, m] : byRel) {
            if (taken.contains(rel)) continue;
            bool sweep = folderKey && rel.starts_with(b + "/") && textAt(m, "format") == "gguf";
            if (rel != b && !sweep) continue;
            taken.insert(rel);
            g.models.push_back(m);
          }
        }
      }
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

void attachDrafts(Json& rows) {
  if (!rows.is_array()) return;
  std::vector<draft> pool;
  for (const Json& row : rows) {
    if (textAt(row, "type") != "llm") continue;
    const Json& variants = member(row, "variants");
    if (!variants.is_array()) continue;
    for (const Json& v : variants) {
      if (textAt(v, "format") != "gguf" || member(v, "selected_variant") != true) continue;
      const Json& vocab = member(v, "vocab");
      // A variant whose vocabulary is null has no fingerprint to compare, so it cannot serve as a
      // draft.
      if (!vocab.is_object()) continue;
      pool.push_back({textAt(row, "model_key"), textAt(vocab, "sha256"), num(member(v, "weights_bytes")),
                      member(v, "concrete"), member(v, "weights_bytes")});
    }
  }
  // Lightest first, so the loop below can stop at three candidates; equal weights keep row order.
  std::stable_sort(pool.begin(), pool.end(),
                   [](const draft& a, const draft& b) { return a.weights < b.weights; });

  for (Json& row : rows) {
    if (!row.is_object()) continue;
    const Json& rowKey = member(row, "model_key");
    auto variants = row.find("variants");
    if (variants == row.end() || !variants->is_array()) continue;
    for (Json& v : *variants) {
      if (!v.is_object()) continue;
      Json candidates = Json::array();
      if (textAt(v, "format") != "gguf") {
        v["draft_note"] = kMlxNote;
        v["draft_candidates"] = std::move(candidates);
        continue;
      }
      std::string sha = textAt(member(v, "vocab"), "sha256");
      double weights = num(member(v, "weights_bytes"));
      for (const draft& d : pool) {
        if (candidates.size() == 3) break;
        // Skips the whole row, not just this variant, so a large quantisation is not offered a
        // smaller one of the same model.
        if (rowKey.is_string() && d.key == rowKey.get_ref<const std::string&>()) continue;
        // A variant of 8,000,000,000 bytes accepts drafts of up to 4,000,000,000 bytes, the limit
        // included.
        if (sha.empty() || sha != d.sha || weights < 2 * d.weights) continue;
        candidates.push_back({{"model_key", d.key}, {"concrete", d.concrete}, {"weights_bytes", d.weightsBytes}});
      }
      // The variant may already carry a note, which would contradict the candidates now found.
      if (candidates.empty()) v["draft_note"] = kNoDraftNote;
      else v.erase("draft_note");
      v["draft_candidates"] = std::move(candidates);
    }
  }
}

}  // namespace lorvane::library
