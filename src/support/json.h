// JSON helpers shared by every subsystem.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace lorvane {

using Json = nlohmann::json;

// Any JSON value as a finite number through its text form: a number as it is, a string that
// parses whole as a decimal number (optionally with an exponent), 0 for everything else
// (null, booleans, arrays, objects, NaN, infinities, unparsable text).
double num(const Json& value);

// Parses `text` as a decimal number, optionally with an exponent, the whole text and nothing
// else. Returns nothing when it does not parse or is not finite.
std::optional<double> parseDecimal(std::string_view text);

// The member `key` of `object`; a null value (living as long as the program) when `object` is not
// an object or has no such member.
const Json& member(const Json& object, std::string_view key);

// The text of a JSON string, or "" for any other value.
std::string text(const Json& value);

// The member `key` of `object` as text; "" when absent or not a string.
std::string textAt(const Json& object, std::string_view key);

// Reads a file holding one JSON object. Fails with the open error or the parser's error, or
// "<path>: not a JSON object".
Result<Json> readMap(const std::filesystem::path& path);

// Compact JSON with invalid UTF-8 replaced by U+FFFD; never throws on bytes from model files.
std::string dumpSafe(const Json& value, int indent = -1);

// Parses JSON text; fails with the parser's error message, or "exceeded max depth" for arrays
// and objects nested more than 512 levels deep (copying or writing a value recurses per level).
Result<Json> parseJson(std::string_view text);

}  // namespace lorvane
