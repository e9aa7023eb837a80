/*
 * Splits a request URI into a decoded path and a still encoded query, and turns such a query into
 * lists of values by name. The query is decoded only after it has been cut into pairs, so an
 * escaped "&" or "=" stays part of its name or value. Both parsers share one unescape routine but
 * treat its failure differently: a bad path fails the request, a bad query pair is merely skipped.
 */
#include "app/uri.h"

namespace lorvane::app {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and "+" as a space in query text). Gives the bad escape on failure.
bool unescape(const std::string& s, bool plusIsSpace, std::string& out, std::string& bad) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as invalid, so "%4" fails just like "%zz". A good escape such
      // as "%2F" gives 2 * 16 + 15 = 47, the slash.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        bad = s.substr(i, 3);
        return false;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

Result<RequestUri> parseRequestUri(const std::string& text) {
  auto err = [&](const std::string& why) { return fail("parse \"" + text + "\": " + why); };
  if (text.empty()) return err("empty url");
  // The bytes are read as unsigned, or UTF-8 bytes from 0x80 up could look negative and be taken
  // for control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return err("net/url: invalid control character in URL");
  std::string rest = text;
  std::string rawQuery;
  // The query goes first, so a "://" inside it cannot pass for the start of an absolute URL.
  if (auto q = rest.find('?'); q != std::string::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // An absolute URL ("scheme://host/path") is a valid request URI too.
    auto colon = rest.find("://");
    bool scheme = colon != std::string::npos && colon > 0 &&
                  rest.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == colon &&
                  std::isalpha(static_cast<unsigned char>(rest[0]));
    if (!scheme) return err("invalid URI for request");
    auto slash = rest.find('/', colon + 3);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  RequestUri uri;
  std::string bad;
  if (!unescape(rest, false, uri.path, bad)) return err("invalid URL escape \"" + bad + "\"");
  uri.rawQuery = rawQuery;
  return uri;
}

std::map<std::string, std::vector<std::string>> parseQuery(const std::string& rawQuery) {
  std::map<std::string, std::vector<std::string>> out;
  size_t start = 0;
  // `start` ends one past the size, which stops the loop. At exactly the size (an empty query or a
  // trailing "&") the pair is empty and is skipped.
  while (start <= rawQuery.size()) {
    size_t end = rawQuery.find('&', start);
    if (end == std::string::npos) end = rawQuery.size();
    std::string pair = rawQuery.substr(start, end - start);
    start = end + 1;
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    auto eq = pair.find('=');
    std::string k, v, bad;
    // Without "=" the whole pair is the name and its value is empty: "a=1&a=2&b" gives a: ["1",
    // "2"] and b: [""].
    if (!unescape(pair.substr(0, eq), true, k, bad)) continue;
    if (eq != std::string::npos && !unescape(pair.substr(eq + 1), true, v, bad)) continue;
    out[k].push_back(v);
  }
  return out;
}

}  // namespace lorvane::app
