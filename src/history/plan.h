// The plan of the last scan: what each planned config file belongs to.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/json.h"

namespace lorvane::history {

struct PlanEntry {
  std::string modelKey;  // LM Studio library key of the model
  std::string loadKey;   // key that `lms load` takes for this variant
  Json variant;          // the variant row of the scan reply
};

// Config rel → entry. Empty until a scan, and after every settings change.
using Plan = std::map<std::string, PlanEntry>;

// Config rel → file text; nothing for a file that does not exist (or is to be deleted).
using FileTexts = std::map<std::string, std::optional<std::string>>;

}  // namespace lorvane::history
