// Model folder scan: every concrete model under one models root, as model entries, and the
// hub map from LM Studio's hub manifests.
#pragma once

#include <filesystem>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace lorvane::library {

// Walks `root` breadth first, two folder levels deep, in name order, and returns its model
// entries in scan order (a JSON array):
//   GGUF file:          {rel, format "gguf", size_bytes, modified_ns, mmproj_bytes, gguf, vocab[, error]}
//   safetensors folder: {rel, format "safetensors", size_bytes, arch}
// `rel` is relative to `root` with '/' separators; `modified_ns` is the file's modification
// time in nanoseconds since 1970 (0 when unreadable), so that a replaced file is told apart. Hidden folders are skipped, folder links
// are not descended, file links count by their target (dangling ones are skipped), files
// directly in `root` are ignored. Never fails: a root or folder that cannot be listed adds
// nothing and a bad header is recorded in the entry's `error`. `arch` is null when config.json
// is not a regular file of at most 100 MiB holding a JSON object (the same bound applies to the
// shard index and hub manifests).
Json scanModels(const std::filesystem::path& root);

// Whether the weights of the safetensors folder `folder` carry multi-token-prediction layers:
// tensor names come from model.safetensors.index.json when it exists and parses, else from
// the headers of `shards` in the order given. A name counts when a dotted part of it starts
// with "mtp" or "nextn" (any case), or when it names layers.<n>. with n at least
// `numHiddenLayers` (> 0) outside a vision tower. Fails with "bad tensor header" (short
// header or one above 100 MiB), the JSON parser's error, or a shard's open error.
Result<bool> mtpWeights(const std::filesystem::path& folder,
                        const std::vector<std::filesystem::path>& shards, double numHiddenLayers);

// The hub map of the LM Studio home `home`: for every hub/models/<owner>/<name>/manifest.json
// that reads as a JSON object, "<owner>/<name>" to the `modelKeys` of its "baseModel"
// dependencies, in manifest order. Unreadable manifests are skipped; a later manifest with
// the same key replaces an earlier one. Returns an empty object when there are none.
Json hubMap(const std::filesystem::path& home);

}  // namespace lorvane::library
