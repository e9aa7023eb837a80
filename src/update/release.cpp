/*
 * Decides from the bytes of a release record whether a newer installer is on offer. decode checks
 * only JSON types and fills a Record; findUpdate then judges the versions and, if the release is
 * newer, the one entry for the requested installer. parts and newerVersion do no checking of their
 * own and rely on isVersion having passed. Missing values keep defaults that the later checks
 * refuse.
 */
#include "update/release.h"

#include <array>
#include <cstdint>
#include <map>

#include "support/json.h"
#include "support/text.h"

namespace lorvane::update {

namespace {

const char kDamaged[] = "the website's update information is damaged";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The record's members are matched without regard to case; an exact match wins over others.
const Json* memberNoCase(const Json& object, std::string_view name) {
  // `name` must be given in lower case, because the fallback lowers only the record's key. The
  // pointer returned refers into the document.
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (lowerAscii(it.key()) == name) return &it.value();
  return nullptr;
}

// A text member: absent and null read as "", any other type fails to decode.
bool decodeText(const Json* value, std::string& out) {
  // `out` is left untouched here, so callers pass in an empty string.
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// These defaults are out of bounds on purpose of the checks in findUpdate: an offered entry
// lacking its size or checksum counts as damaged.
struct Entry {
  std::int64_t size = 0;
  std::string sha256;
};

// The record as decoded, before any of its values is judged.
struct Record {
  std::string version;
  std::optional<std::vector<std::string>> improvements;
  std::map<std::string, Entry> installers;
};

bool decodeEntry(const Json& value, Entry& out) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  // Parsed numbers of zero or more are stored as unsigned, so the first branch receives negatives.
  // A size of -5 therefore decodes and is refused later, if that entry is the one offered.
  if (const Json* size = memberNoCase(value, "size"); size && !size->is_null()) {
    // A whole number that fits 64 bits; 1.0 or 1e3 are not whole numbers in JSON terms.
    if (size->is_number_integer() && !size->is_number_unsigned())
      out.size = size->get<std::int64_t>();
    else if (size->is_number_unsigned() && size->get<std::uint64_t>() <= INT64_MAX)
      out.size = static_cast<std::int64_t>(size->get<std::uint64_t>());
    else
      return false;
  }
  return decodeText(memberNoCase(value, "sha256"), out.sha256);
}

std::optional<Record> decode(std::string_view bytes) {
  auto doc = parseJson(bytes);
  if (!doc) return std::nullopt;
  Record r;
  // A bare null gives a record without a version, which findUpdate refuses.
  if (doc->is_null()) return r;
  if (!doc->is_object()) return std::nullopt;
  if (!decodeText(memberNoCase(*doc, "version"), r.version)) return std::nullopt;
  if (const Json* list = memberNoCase(*doc, "improvements"); list && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const Json& item : *list) {
      std::string t;
      if (!decodeText(&item, t)) return std::nullopt;
      texts.push_back(std::move(t));
    }
    r.improvements = std::move(texts);
  }
  if (const Json* installers = memberNoCase(*doc, "installers");
      installers && !installers->is_null()) {
    if (!installers->is_object()) return std::nullopt;
    // Every entry is decoded, so a wrong type in another system's entry spoils the whole record,
    // while its out-of-range values do not. Installer keys keep their case and are looked up
    // exactly.
    for (auto it = installers->begin(); it != installers->end(); ++it)
      if (!decodeEntry(it.value(), r.installers[it.key()])) return std::nullopt;
  }
  return r;
}

// The three numbers of a version that satisfies isVersion.
std::array<long, 3> parts(std::string_view v) {
  // "1.10.0" becomes {1, 10, 0}. Two dots at most keep `i` below 3, and six digits keep each
  // number at 999999 or less.
  std::array<long, 3> n{};
  std::size_t i = 0;
  for (char c : v) {
    if (c == '.')
      ++i;
    else
      n[i] = n[i] * 10 + (c - '0');
  }
  return n;
}

}  // namespace

const std::vector<Asset>& assetTable() {
  static const std::vector<Asset> table = {
      {"windows/amd64", "win32-x64", "Lorvane-Setup-%s-windows-x64.exe"},
      {"darwin/arm64", "darwin-arm64", "Lorvane-%s-macos-arm64.dmg"},
      {"linux/amd64", "linux-x64", "Lorvane-Setup-%s-linux-x64.run"},
  };
  return table;
}

// Tied to the order of the table: index 2 is the Linux row, so moving rows means changing this
// number.
const Asset& thisBuildAsset() { return assetTable()[2]; }

// Replaces the first %s only: version 1.2.3 gives "Lorvane-Setup-1.2.3-linux-x64.run" for the
// Linux row. A format without %s comes back unchanged.
std::string installerFileName(const Asset& asset, std::string_view version) {
  std::string name(asset.fileFormat);
  if (auto at = name.find("%s"); at != std::string::npos) name.replace(at, 2, version);
  return name;
}

bool isVersion(std::string_view text) {
  int groups = 0;
  std::size_t i = 0;
  while (groups < 3) {
    std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == start || i - start > 6) return false;
    if (++groups < 3) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

// Upper case is refused because download compares the digests as text.
bool isChecksum(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!isDigit(c) && (c < 'a' || c > 'f')) return false;
  return true;
}

// The first differing number decides, so 1.10.0 is newer than 1.9.5 because 10 is greater than 9,
// although comparing them as text would say otherwise.
bool newerVersion(std::string_view a, std::string_view b) {
  auto x = parts(a), y = parts(b);
  for (int i = 0; i < 3; ++i)
    if (x[i] != y[i]) return x[i] > y[i];
  return false;
}

Result<std::optional<Update>> findUpdate(std::string_view record, std::string_view current,
                                         std::string_view installerKey) {
  auto r = decode(record);
  // Both versions are checked before newerVersion sees them. An unusable `current` gives the same
  // message as a bad record.
  if (!r || !isVersion(r->version) || !isVersion(current)) return fail(kDamaged);
  auto entry = r->installers.find(std::string(installerKey));
  // Returns before the size and checksum are judged, so bad values there are no failure when the
  // release isn't newer.
  if (entry == r->installers.end() || !newerVersion(r->version, current))
    return std::optional<Update>();
  const Entry& e = entry->second;
  if (e.size < 1 || e.size > kMaxInstallerSize || !isChecksum(e.sha256)) return fail(kDamaged);
  return std::optional<Update>(Update{r->version, std::move(r->improvements), e.size, e.sha256});
}

}  // namespace lorvane::update
