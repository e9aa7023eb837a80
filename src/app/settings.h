// Settings: the fourteen known keys with their defaults, merging a patch, and the file format.
#pragma once

#include "support/json.h"
#include "support/result.h"

namespace lorvane::app {

// The defaults of every known key.
Json defaultSettings();

// Steps of a save that need no state: defaults, then `current` over them (unknown keys kept),
// then the patch's known keys converted and checked, then the checks of the merged map (theme,
// LM Studio URL, target). Returns the merged map or the first failure's text.
Result<Json> mergeSettings(const Json& current, const Json& patch);

// A patch of exactly one member, `theme`: accepted while jobs run and keeps the plan.
bool isThemeOnly(const Json& patch);

// settings.json text: two-space indent, members sorted by key, one per line, no final newline.
std::string settingsText(const Json& settings);

}  // namespace lorvane::app
