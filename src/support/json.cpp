#include "support/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace lorvane {

namespace {

// [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?, checked by hand: std::regex
// recurses once per character and overflows the stack on a long text from a model file.
bool decimalSyntax(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t whole = digits(), fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parseDecimal(std::string_view text) {
  // strtod alone would also take hex, "inf", "nan" and leading spaces; the grammar is checked first.
  if (!decimalSyntax(text)) return std::nullopt;
  std::string s(text);
  errno = 0;
  double v = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

double num(const Json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    return std::isfinite(v) ? v : 0;
  }
  if (value.is_string()) return parseDecimal(value.get_ref<const std::string&>()).value_or(0);
  return 0;
}

const Json& member(const Json& object, std::string_view key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

std::string text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string textAt(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it == object.end() ? std::string() : text(*it);
}

namespace {

// Copying, comparing or writing a value recurses once per level of nesting, so text from another
// machine nested a hundred thousand levels deep would overflow the stack; it is refused first.
constexpr size_t kMaxDepth = 512;

bool nestingWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  if (!nestingWithin(text, kMaxDepth)) return fail("exceeded max depth");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Result<Json> readMap(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path.string() + ": " + std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  auto parsed = parseJson(buf.str());
  if (!parsed) return parsed;
  if (!parsed->is_object()) return fail(path.string() + ": not a JSON object");
  return parsed;
}

std::string dumpSafe(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lorvane
