/*
 * Builds the settings map and guards what may enter it. Merging works on a fresh copy, so a
 * failure at any step leaves the caller's settings as they were. Patch values are converted by
 * kind: three keys become range-checked numbers and the rest become trimmed text. The theme, URL
 * and target checks run last on the whole map, so a bad value that was already in the current
 * settings fails the merge too, even when the patch does not touch it.
 */
#include "app/settings.h"

#include <algorithm>
#include <cmath>

#include "machine/target.h"
#include "support/text.h"

namespace lorvane::app {

namespace {

const char* const kNumericKeys[] = {"memory_budget_percent", "memory_budget_gb", "context_cap"};

// The context ladder's shortest step: a smaller cap would propose contexts of a few tokens.
constexpr double kShortestContext = 4096;

bool isNumericKey(const std::string& k) {
  return std::find(std::begin(kNumericKeys), std::end(kNumericKeys), k) != std::end(kNumericKeys);
}

// Whole values are stored as JSON integers so that 70 is written as 70, not 70.0.
Json numberValue(double v) {
  // The 9e15 bound stays below 2^53, where a double still holds every whole number exactly, and
  // keeps the cast inside int64_t.
  if (std::trunc(v) == v && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

Result<Json> numericSetting(const std::string& key, const Json& value) {
  std::optional<double> v;
  // A JSON number goes through its own text, so 70 and "70" meet the same parser. Any type other
  // than number or string leaves `v` unset and is refused below.
  if (value.is_number()) v = parseDecimal(value.dump());
  else if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Empty text counts as 0, so clearing a field is valid input.
    v = s.empty() ? std::optional<double>(0) : parseDecimal(s);
  }
  // For context_cap, 0 and 4096 pass while 4095 and 8192.5 fail. A percentage passes up to and
  // including 100. memory_budget_gb has only the lower bound of 0.
  bool ok = v && *v >= 0 && !(key == "memory_budget_percent" && *v > 100) &&
            !(key == "context_cap" && (std::trunc(*v) != *v || (*v > 0 && *v < kShortestContext)));
  if (!ok) return fail("invalid " + key);
  return numberValue(*v);
}

// scheme "://" host [":" port] [path...]; the host part must not be empty.
bool validLmStudioUrl(const Json& value) {
  if (!value.is_string()) return false;
  // Split by hand: std::regex recurses per character and overflows the stack on a long text.
  const auto& s = value.get_ref<const std::string&>();
  auto sep = s.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = lowerAscii(s.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string authority = s.substr(sep + 3, s.find_first_of("/?#", sep + 3) - (sep + 3));
  // The last "@" ends the user part, so an earlier "@" does not cut into the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  // A bracketed IPv6 host holds colons itself, so it ends at "]" and not at the first ":";
  // "[::1]:1234" gives "::1".
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return !host.empty();
}

}  // namespace

Json defaultSettings() {
  return Json{
      {"access", "local"},
      {"lmstudio_url", "http://127.0.0.1:1234"},
      {"ssh_target", ""},
      {"ssh_identity", ""},
      {"ssh_port", ""},
      {"remote_python", "python3"},
      {"discovery_ports", "1234"},
      {"theme", "system"},
      {"check_updates", "on"},
      {"memory_budget_percent", 70},
      {"memory_budget_gb", 0},
      {"context_cap", 0},
      {"kv_quant_gguf", "auto"},
      {"kv_quant_mlx", "never"},
  };
}

Result<Json> mergeSettings(const Json& current, const Json& patch) {
  const Json defaults = defaultSettings();
  Json merged = defaults;
  if (current.is_object())
    for (auto it = current.begin(); it != current.end(); ++it) merged[it.key()] = it.value();
  if (patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      const std::string& key = it.key();
      // Unknown keys are dropped from the patch here, although those already in `current` survive.
      if (!defaults.contains(key)) continue;
      if (isNumericKey(key)) {
        auto v = numericSetting(key, it.value());
        if (!v) return v;
        merged[key] = *v;
      } else {
        // A value that is not a string becomes empty text. For `theme` and `lmstudio_url` the
        // checks below then refuse it.
        merged[key] = it.value().is_string() ? trim(it.value().get<std::string>()) : std::string();
      }
    }
  }
  static const char* const themes[] = {"system", "dark", "light", "midnight", "charcoal"};
  // The type is checked before the text is read, because values from `current` were copied in
  // without any check.
  const Json& theme = merged["theme"];
  if (!theme.is_string() || std::find(std::begin(themes), std::end(themes), theme.get<std::string>()) == std::end(themes))
    return fail("invalid theme");
  if (!validLmStudioUrl(merged["lmstudio_url"])) return fail("invalid LM Studio URL");
  if (auto t = machine::validateTarget(merged); !t) return std::unexpected(t.error());
  return merged;
}

bool isThemeOnly(const Json& patch) {
  return patch.is_object() && patch.size() == 1 && patch.contains("theme");
}

std::string settingsText(const Json& settings) { return dumpSafe(settings, 2); }

}  // namespace lorvane::app
