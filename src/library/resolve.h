// Library resolution: pairs LM Studio's library entries (`lms ls --json`) with the concrete
// models the scan found, decides which of them is an entry's selected variant, and matches
// GGUF variants with smaller draft models that share their vocabulary.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"

namespace lorvane::library {

// One library entry with the concrete models that implement it.
struct modelGroup {
  Json entry;               // the library entry, unchanged
  std::vector<Json> models; // matched model entries of the scan, possibly none
  bool hub = false;         // the entry's path is a hub model (it ships its own defaults)
};

// The model groups of a probe reply, in library order. Reads `models` (scan entries), `hub`
// (hub name to base model keys) and `lms_ls` (the library list). When `lms_ls` is not a list,
// every distinct scanned model becomes its own "llm" entry named by its `rel`, in sorted
// order. An entry is matched by its `path` to one concrete `rel` (compared in lower case,
// '\' as '/'), else through the base keys of its hub model. Never fails: missing keys read as
// empty, and an entry that matches nothing keeps an empty model list.
std::vector<modelGroup> resolve(const Json& probe);

// Whether the concrete model `rel` is the selected variant of library entry `entry`: the part
// of its `selectedVariant` after the first "@" (in lower case) occurs in the lower-cased rel.
// An entry with no (text) `selectedVariant` has every model selected.
bool isSelectedVariant(const Json& entry, const std::string& rel);

// Adds `draft_candidates` (at most 3, smallest first) and, when there are none, `draft_note`
// to every variant of every row of `rows` (a list of {model_key, type, variants}) in place.
// Candidates are the selected GGUF variants of other "llm" rows with the same vocabulary
// fingerprint and at most half the variant's `weights_bytes`. Rows or variants that are not
// objects are left alone.
void attachDrafts(Json& rows);

}  // namespace lorvane::library
