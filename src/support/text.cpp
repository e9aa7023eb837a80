/*
 * Lowers ASCII letters and trims white space without consulting the locale.
 */
#include "support/text.h"

namespace lorvane {

std::string lowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  // For " ab " the ends are 1 and 2, giving length 2.
  return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

}  // namespace lorvane
