#include "machine/target.h"

#include "support/text.h"

namespace lorvane::machine {

namespace {

// The patterns are matched by hand: std::regex recurses once per character and overflows the
// stack on a long setting.
bool asciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool allOf(std::string_view s, std::string_view allowed) {
  for (char c : s)
    if (!asciiAlnum(c) && allowed.find(c) == std::string_view::npos) return false;
  return true;
}

// ^(?:[a-zA-Z0-9._-]+@)?(?:[a-zA-Z0-9._-]+|\[[0-9a-fA-F:]+\])$
bool targetMatches(std::string_view s) {
  if (auto at = s.find('@'); at != std::string_view::npos) {
    if (at == 0 || !allOf(s.substr(0, at), "._-")) return false;
    s.remove_prefix(at + 1);
  }
  if (s.size() >= 3 && s.front() == '[' && s.back() == ']') {
    for (char c : s.substr(1, s.size() - 2))
      if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':') return false;
    return true;
  }
  return !s.empty() && allOf(s, "._-");
}

// ^[a-zA-Z0-9_./\\:-]+$
bool pythonMatches(std::string_view s) { return !s.empty() && allOf(s, "_./\\:-"); }

bool startsWithDash(const std::string& s) { return !s.empty() && s[0] == '-'; }

}  // namespace

std::string setting(const Json& settings, std::string_view key) { return textAt(settings, key); }

Result<Target> decodeTarget(const Json& settings) {
  const std::string access = setting(settings, "access");
  if (access == "local") return Target{};
  const std::string target = setting(settings, "ssh_target");
  const std::string identity = setting(settings, "ssh_identity");
  const std::string python = setting(settings, "remote_python");
  // A host part beginning with "-" would be read by ssh as an option (u@-oProxyCommand=...).
  const std::string host = target.substr(target.find('@') + 1);
  bool ok = access == "ssh" && targetMatches(target) && !startsWithDash(target) && !startsWithDash(host) &&
            !startsWithDash(identity) && (python.empty() || pythonMatches(python));
  if (!ok) return fail("invalid SSH host, identity or Python command");

  std::string port;
  if (settings.contains("ssh_port")) {
    const Json& p = settings["ssh_port"];
    port = p.is_string() ? p.get<std::string>() : p.is_number() ? p.dump() : std::string();
  }
  Target t{true, target, 0, identity, python.empty() ? "python3" : python};
  if (port.empty()) return t;
  bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  t.port = digits ? std::stoi(port) : 0;
  if (t.port < 1 || t.port > 65535) return fail("invalid SSH port");
  return t;
}

Status validateTarget(const Json& settings) {
  auto t = decodeTarget(settings);
  if (!t) return std::unexpected(t.error());
  return {};
}

}  // namespace lorvane::machine

namespace lorvane::machine {

std::string nameFromWhoami(const Json& settings, const Json& whoami) {
  const std::string target = setting(settings, "ssh_target");
  std::string hostname = textAt(whoami, "hostname");
  std::string label = lowerAscii(hostname.substr(0, hostname.find('.')));
  if (label.empty()) return target;
  auto at = target.find('@');
  std::string user = at != std::string::npos ? target.substr(0, at) : textAt(whoami, "user");
  std::string name = user.empty() ? label : user + "@" + label;
  // History filed under this computer's own name would restore onto it without `force`.
  return name == kLocalName ? target : name;
}

}  // namespace lorvane::machine
