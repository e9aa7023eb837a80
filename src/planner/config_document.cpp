#include "planner/config_document.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace lorvane::planner {

namespace {

using Kind = ConfigValue::Kind;

// Deep enough for any real config; the parser and writer recurse, and a crafted file must not
// exhaust the stack of whichever thread reads it.
constexpr int kMaxDepth = 512;

// Objects up to this many members find a repeated key by scanning them.
constexpr size_t kScanMembers = 16;

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there does not start one.
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  size_t n;
  uint32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return n;
}

// Copies `s`, each byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) {
      appendUtf8(out, kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The one value of the whole text, or false.
  bool document(ConfigValue& out) {
    space();
    if (!value(out, 0)) return false;
    space();
    return pos_ == s_.size();
  }

 private:
  bool value(ConfigValue& out, int depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = Kind::String;
        return string(out.text);
      case 't':
        out.kind = Kind::Bool;
        out.flag = true;
        return word("true");
      case 'f':
        out.kind = Kind::Bool;
        out.flag = false;
        return word("false");
      case 'n':
        out.kind = Kind::Null;
        return word("null");
      default:
        out.kind = Kind::Number;
        return number(out.text);
    }
  }

  bool object(ConfigValue& out, int depth) {
    if (depth > kMaxDepth) return false;
    out.kind = Kind::Object;
    ++pos_;
    space();
    if (peek('}')) return ++pos_, true;
    // Key → member position, so that a repeated key is found without a scan of the members
    // before it: a file of many keys parses in linear time. Small objects, nearly all of a
    // config, are scanned instead.
    std::unordered_map<std::string_view, size_t> index;
    auto existing = [&](const std::string& key) -> ConfigValue* {
      if (out.members.size() <= kScanMembers) return out.find(key);
      if (index.empty())
        for (size_t i = 0; i < out.members.size(); ++i) index.emplace(out.members[i].first, i);
      auto it = index.find(key);
      return it == index.end() ? nullptr : &out.members[it->second].second;
    };
    for (;;) {
      space();
      std::string key;
      if (!peek('"') || !string(key)) return false;
      space();
      if (!peek(':')) return false;
      ++pos_;
      space();
      ConfigValue member;
      if (!value(member, depth)) return false;
      if (ConfigValue* same = existing(key)) {
        *same = std::move(member);
      } else {
        // The index holds views of the keys: it is dropped before the vector may move them.
        if (out.members.size() == out.members.capacity()) index.clear();
        out.members.emplace_back(std::move(key), std::move(member));
        if (!index.empty()) index.emplace(out.members.back().first, out.members.size() - 1);
      }
      space();
      if (peek(',')) {
        ++pos_;
        continue;
      }
      if (peek('}')) return ++pos_, true;
      return false;
    }
  }

  bool array(ConfigValue& out, int depth) {
    if (depth > kMaxDepth) return false;
    out.kind = Kind::Array;
    ++pos_;
    space();
    if (peek(']')) return ++pos_, true;
    for (;;) {
      space();
      ConfigValue item;
      if (!value(item, depth)) return false;
      out.items.push_back(std::move(item));
      space();
      if (peek(',')) {
        ++pos_;
        continue;
      }
      if (peek(']')) return ++pos_, true;
      return false;
    }
  }

  bool hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        cp |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        cp |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    return true;
  }

  // A string literal at pos_ (which holds the opening quote) into `out` as UTF-8. Lone
  // surrogate escapes and invalid UTF-8 bytes become U+FFFD.
  bool string(std::string& out) {
    ++pos_;
    std::string raw;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        raw += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          raw += '"';
          break;
        case '\\':
          raw += '\\';
          break;
        case '/':
          raw += '/';
          break;
        case 'b':
          raw += '\b';
          break;
        case 'f':
          raw += '\f';
          break;
        case 'n':
          raw += '\n';
          break;
        case 'r':
          raw += '\r';
          break;
        case 't':
          raw += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            size_t back = pos_;
            pos_ += 2;
            uint32_t low;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;  // the second escape stands on its own
              cp = kReplacement;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
          }
          appendUtf8(raw, cp);
          break;
        }
        default:
          return false;
      }
    }
    out = validUtf8(raw);
    return true;
  }

  // JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  bool number(std::string& out) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    auto digits = [&] {
      if (!digit()) return false;
      while (digit()) ++pos_;
      return true;
    };
    if (peek('-')) ++pos_;
    if (peek('0')) {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++pos_;
      if (!digits()) return false;
    }
    bool exponent = peek('e') || peek('E');
    if (exponent) {
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (!digits()) return false;
    }
    out.assign(s_.substr(start, pos_ - start));
    // A number past the range of a double (1e400) is refused here as the JSON reader of every
    // later step refuses it; only an exponent or more than 308 digits can get there.
    if ((exponent || out.size() > 308) && !std::isfinite(std::strtod(out.c_str(), nullptr))) return false;
    return true;
  }

  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  void space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

void writeString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      // Written escaped so that a config pasted into HTML cannot open a tag.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// indent < 0 writes the compact form.
void write(std::string& out, const ConfigValue& v, int indent, int level) {
  auto newline = [&](int lv) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * lv), ' ');
  };
  switch (v.kind) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.flag ? "true" : "false";
      return;
    case Kind::Number:
      out += v.text;
      return;
    case Kind::String:
      writeString(out, v.text);
      return;
    case Kind::Array:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        write(out, v.items[i], indent, level + 1);
      }
      newline(level);
      out += ']';
      return;
    case Kind::Object: {
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      std::vector<const std::pair<std::string, ConfigValue>*> sorted;
      for (const auto& m : v.members) sorted.push_back(&m);
      // std::string compares through char_traits<char>, which orders bytes as unsigned.
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        writeString(out, sorted[i]->first);
        out += indent < 0 ? ":" : ": ";
        write(out, sorted[i]->second, indent, level + 1);
      }
      newline(level);
      out += '}';
      return;
    }
  }
}

ConfigValue makeObject() {
  ConfigValue v;
  v.kind = Kind::Object;
  return v;
}

ConfigValue makeArray() {
  ConfigValue v;
  v.kind = Kind::Array;
  return v;
}

ConfigValue makeString(std::string s) {
  ConfigValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

}  // namespace

ConfigValue ConfigValue::from(const Json& value) {
  ConfigValue v;
  switch (value.type()) {
    case Json::value_t::boolean:
      v.kind = Kind::Bool;
      v.flag = value.get<bool>();
      break;
    case Json::value_t::number_integer:
      v.kind = Kind::Number;
      v.text = std::to_string(value.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      v.kind = Kind::Number;
      v.text = std::to_string(value.get<uint64_t>());
      break;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) break;
      v.kind = Kind::Number;
      if (d == std::floor(d) && std::fabs(d) < 9007199254740992.0) {
        v.text = std::to_string(static_cast<int64_t>(d));
      } else {
        v.text = Json(d).dump();  // shortest text that reads back as d
      }
      break;
    }
    case Json::value_t::string:
      v.kind = Kind::String;
      v.text = validUtf8(value.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      v.kind = Kind::Array;
      for (const auto& item : value) v.items.push_back(from(item));
      break;
    case Json::value_t::object:
      v.kind = Kind::Object;
      for (const auto& [key, member] : value.items())
        v.members.emplace_back(validUtf8(key), from(member));
      break;
    default:
      break;
  }
  return v;
}

Json ConfigValue::toJson() const {
  switch (kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return flag;
    case Kind::Number: {
      // The literal passed our grammar, so nlohmann reads it; big integers become doubles.
      try {
        return Json::parse(text);
      } catch (const Json::exception&) {
        return std::strtod(text.c_str(), nullptr);
      }
    }
    case Kind::String:
      return text;
    case Kind::Array: {
      Json out = Json::array();
      for (const auto& item : items) out.push_back(item.toJson());
      return out;
    }
    case Kind::Object: {
      Json out = Json::object();
      for (const auto& [key, member] : members) out[key] = member.toJson();
      return out;
    }
  }
  return nullptr;
}

std::string ConfigValue::canonical() const {
  std::string out;
  write(out, *this, -1, 0);
  return out;
}

const ConfigValue* ConfigValue::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

ConfigValue* ConfigValue::find(std::string_view key) {
  return const_cast<ConfigValue*>(std::as_const(*this).find(key));
}

ConfigDocument::ConfigDocument() : root_(makeObject()) {
  ConfigValue section = makeObject();
  section.members.emplace_back("fields", makeArray());
  root_.members.emplace_back("preset", makeString(""));
  root_.members.emplace_back("operation", section);
  root_.members.emplace_back("load", section);
}

Result<ConfigDocument> ConfigDocument::parse(std::string_view text, std::string_view rel) {
  ConfigValue root;
  if (!Parser(text).document(root) || root.kind != Kind::Object)
    return fail("invalid config for " + std::string(rel));
  ConfigDocument doc;
  doc.root_ = std::move(root);
  return doc;
}

namespace {

// The field object for `key` in a `fields` list: the first object element whose `key` is it.
const ConfigValue* findField(const ConfigValue& fields, std::string_view key) {
  for (const auto& item : fields.items) {
    const ConfigValue* k = item.find("key");
    if (k && k->kind == Kind::String && k->text == key) return &item;
  }
  return nullptr;
}

}  // namespace

Json ConfigDocument::field(std::string_view section, std::string_view key) const {
  const ConfigValue* s = root_.find(section);
  const ConfigValue* fields = s ? s->find("fields") : nullptr;
  if (!fields || fields->kind != Kind::Array) return nullptr;
  const ConfigValue* f = findField(*fields, key);
  const ConfigValue* v = f ? f->find("value") : nullptr;
  return v ? v->toJson() : Json();
}

Status ConfigDocument::setField(std::string_view section, std::string_view key, const Json& value,
                                std::string_view reason, Json& changes) {
  static const ConfigValue null;
  const ConfigValue* s = root_.find(section);
  const ConfigValue* fields = s ? s->find("fields") : nullptr;
  const ConfigValue* f = fields && fields->kind == Kind::Array ? findField(*fields, key) : nullptr;
  const ConfigValue* current = f ? f->find("value") : nullptr;
  if (!current) current = &null;

  ConfigValue next = ConfigValue::from(value);
  if (current->canonical() == next.canonical()) return {};

  if (s && s->kind != Kind::Object && s->kind != Kind::Null) return fail("invalid config section");
  if (fields && fields->kind != Kind::Array && fields->kind != Kind::Null)
    return fail("invalid fields");

  changes.push_back(Json{{"section", section},
                         {"key", key},
                         {"old", current->toJson()},
                         {"new", next.toJson()},
                         {"reason", reason}});

  ConfigValue* sec = root_.find(section);
  if (!sec) {
    root_.members.emplace_back(std::string(section), makeObject());
    sec = &root_.members.back().second;
  } else if (sec->kind == Kind::Null) {
    *sec = makeObject();
  }
  ConfigValue* list = sec->find("fields");
  if (!list) {
    sec->members.emplace_back("fields", makeArray());
    list = &sec->members.back().second;
  } else if (list->kind == Kind::Null) {
    *list = makeArray();
  }

  auto& items = list->items;
  auto it = std::find_if(items.begin(), items.end(), [&](const ConfigValue& item) {
    const ConfigValue* k = item.find("key");
    return k && k->kind == Kind::String && k->text == key;
  });
  if (it != items.end()) {
    if (next.kind == Kind::Null) {
      items.erase(it);
    } else if (ConfigValue* v = it->find("value")) {
      *v = std::move(next);
    } else {
      it->members.emplace_back("value", std::move(next));
    }
  } else {
    ConfigValue entry = makeObject();
    entry.members.emplace_back("key", makeString(std::string(key)));
    entry.members.emplace_back("value", std::move(next));
    items.push_back(std::move(entry));
  }
  return {};
}

std::string ConfigDocument::write() const {
  std::string out;
  lorvane::planner::write(out, root_, 2, 0);
  out += '\n';
  return out;
}

Json ConfigDocument::toJson() const { return root_.toJson(); }

}  // namespace lorvane::planner
