// LM Studio's per-model default-config file (publisher/model.gguf.json inside
// .internal/user-concrete-model-default-config), read and edited so that everything this
// system does not touch survives byte for byte in meaning and every number keeps its literal
// text (1.50 stays 1.50, -0 stays -0). nlohmann::json cannot keep number texts, so the
// document is its own small value tree, converted to and from `Json` only at its edges.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace lorvane::planner {

// One JSON value of a config document.
struct ConfigValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool flag = false;               // the value of a Bool
  std::string text;                // a Number's literal text, or a String's UTF-8 content
  std::vector<ConfigValue> items;  // the elements of an Array
  // The members of an Object in file order; keys are unique (a repeated key in a file keeps
  // the last value, at the place of the first).
  std::vector<std::pair<std::string, ConfigValue>> members;

  // Declared here and defaulted below the class: the members' destructor and copies may only
  // be instantiated once ConfigValue is complete (clang with libstdc++ insists).
  ConfigValue();
  ~ConfigValue();
  ConfigValue(const ConfigValue&);
  ConfigValue(ConfigValue&&) noexcept;
  ConfigValue& operator=(const ConfigValue&);
  ConfigValue& operator=(ConfigValue&&) noexcept;

  // From a `Json` value. Whole numbers (integers, and floats with no fraction below 2^53) are
  // written as integers, so a proposed 32768.0 equals a stored 32768; other floats take their
  // shortest round-trip text; NaN and infinities become null. Invalid UTF-8 in strings becomes
  // U+FFFD.
  static ConfigValue from(const Json& value);

  // To a `Json` value. Number texts become nlohmann numbers (the literal text is lost here:
  // "1.50" reads as 1.5, a 23-digit integer as the nearest double).
  Json toJson() const;

  // Compact JSON with object keys sorted byte-wise: the encoding by which two values are
  // compared, so member order in a file never counts as a difference.
  std::string canonical() const;

  // The member `key` of an Object; nullptr for other kinds or when absent.
  const ConfigValue* find(std::string_view key) const;
  ConfigValue* find(std::string_view key);
};

inline ConfigValue::ConfigValue() = default;
inline ConfigValue::~ConfigValue() = default;
inline ConfigValue::ConfigValue(const ConfigValue&) = default;
inline ConfigValue::ConfigValue(ConfigValue&&) noexcept = default;
inline ConfigValue& ConfigValue::operator=(const ConfigValue&) = default;
inline ConfigValue& ConfigValue::operator=(ConfigValue&&) noexcept = default;

class ConfigDocument {
 public:
  // The document of a model that has no config file yet:
  // {"preset": "", "operation": {"fields": []}, "load": {"fields": []}}.
  ConfigDocument();

  // Reads a config file's text, which must hold exactly one JSON object (white space around
  // it allowed) and nothing else. Fails with "invalid config for <rel>" for anything else:
  // invalid JSON, trailing data, empty text, `null`, an array, a number beyond the range of a
  // double (1e400, which no later JSON reader takes), or nesting deeper than 512 levels. Time
  // is linear in the text, repeated keys included. `rel` is the concrete model's rel, used only
  // in that message.
  static Result<ConfigDocument> parse(std::string_view text, std::string_view rel);

  // The `value` of the field `key` in `section` ("load" or "operation"): the first element of
  // the section's `fields` list that is an object whose `key` equals `key`. Null when the
  // section, its list, the field or its `value` is missing or of another type.
  Json field(std::string_view section, std::string_view key) const;

  // Sets the field `key` of `section` to `value`; a null `value` removes the field's element
  // (the other elements keep their order). When the canonical encodings of the current and
  // the new value are equal nothing happens. Otherwise appends to the JSON array `changes` the
  // record {"section", "key", "old": current value or null, "new": new value or null,
  // "reason"}, then edits: the first field object with this key gets the new `value`, or
  // {"key", "value"} is appended. A missing or null section becomes {}, a missing or null
  // `fields` becomes []. Fails with "invalid config section" when the section is another type,
  // or "invalid fields" when `fields` is; the document and `changes` are then unchanged.
  Status setField(std::string_view section, std::string_view key, const Json& value,
                  std::string_view reason, Json& changes);

  // The file text: two-space indent, object keys byte-wise ascending at every level, number
  // literals as read, <, > and & in strings as \u003c, \u003e and \u0026, one closing newline.
  std::string write() const;

  // The whole document as a `Json` object (numbers as in ConfigValue::toJson).
  Json toJson() const;

 private:
  ConfigValue root_;  // always an Object
};

}  // namespace lorvane::planner
