/*
 * Turns a request path into a file's bytes and MIME type, and inserts markup into an HTML page.
 * loadAsset first normalises the path, which refuses a step out of the root, and only then picks
 * the source: the embedded files when the root is empty, else the disk. The MIME type comes from
 * the normalised path, so a folder request is typed as the index.html it resolves to.
 */
#include "shell/assets.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "support/embedded.h"
#include "support/files.h"

namespace lorvane::shell {

namespace {

// The path relative to the asset root with "." and empty segments dropped; nothing when the
// path could step outside the root.
std::optional<std::string> relativePath(std::string_view requestPath) {
  if (requestPath.find('\\') != std::string_view::npos ||
      requestPath.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string out;
  size_t start = 0;
  // The <= admits one last, empty segment after a trailing slash; start then passes the size and
  // ends the loop. "/a//./b" gives "a/b".
  while (start <= requestPath.size()) {
    size_t end = requestPath.find('/', start);
    if (end == std::string_view::npos) end = requestPath.size();
    std::string_view seg = requestPath.substr(start, end - start);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    start = end + 1;
  }
  // A folder request gets its index: "/" gives "index.html" and "/docs/" gives "docs/index.html",
  // while "/docs" stays "docs".
  if (out.empty() || requestPath.ends_with('/')) out += out.empty() ? "index.html" : "/index.html";
  return out;
}

size_t findNoCase(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    // The casts are needed because std::tolower is undefined for negative char values, which bytes
    // above 127 can be.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it == hay.end() ? std::string_view::npos : static_cast<size_t>(it - hay.begin());
}

// Position just past the opening tag `<name` (followed by space or '>'), or npos.
size_t afterOpeningTag(std::string_view html, std::string_view name) {
  std::string open = "<" + std::string(name);
  size_t from = 0;
  while (true) {
    size_t at = findNoCase(html.substr(from), open);
    if (at == std::string_view::npos) return at;
    at += from;
    size_t next = at + open.size();
    // The next character must end the name, so a search for "head" passes over "<header>" and goes
    // on behind it.
    if (next < html.size() && (html[next] == '>' || std::isspace(static_cast<unsigned char>(html[next])))) {
      size_t close = html.find('>', next);
      return close == std::string_view::npos ? close : close + 1;
    }
    from = next;
  }
}

}  // namespace

std::string mimeTypeFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"ico", "image/x-icon"},
      {"woff2", "font/woff2"}, {"txt", "text/plain; charset=utf-8"}};
  // Only the text after the last dot counts: "app.min.js" is looked up as "js".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

Result<Asset> loadAsset(const std::string& root, std::string_view requestPath) {
  auto rel = relativePath(requestPath);
  if (!rel) return fail("not found");
  Asset asset{.bytes = {}, .mimeType = mimeTypeFor(*rel)};
  if (root.empty()) {
    auto data = support::embedded("lorvane/static/" + *rel);
    if (!data) return fail("not found");
    asset.bytes = std::string(*data);
    return asset;
  }
  std::filesystem::path file = std::filesystem::path(root) / *rel;
  std::error_code ec;
  // With an error_code a failed lookup gives false instead of throwing, so it ends as "not found",
  // as a folder does.
  if (!std::filesystem::is_regular_file(file, ec)) return fail("not found");
  auto bytes = readFile(file);
  if (!bytes) return fail(bytes.error().message);
  asset.bytes = std::move(*bytes);
  return asset;
}

std::string injectIntoHtml(std::string_view html, std::string_view tags) {
  size_t at = afterOpeningTag(html, "head");
  if (at == std::string_view::npos) at = afterOpeningTag(html, "html");
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + tags.size());
  out.append(html.substr(0, at)).append(tags).append(html.substr(at));
  return out;
}

}  // namespace lorvane::shell
