#include "support/json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace lorvane {

std::optional<double> parseDecimal(std::string_view text) {
  // strtod alone would also take hex, "inf", "nan" and leading spaces; the grammar is checked first.
  static const std::regex decimal(R"([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");
  std::string s(text);
  if (!std::regex_match(s, decimal)) return std::nullopt;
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

Result<Json> parseJson(std::string_view text) {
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
