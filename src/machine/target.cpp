#include "machine/target.h"

#include <regex>

#include "support/text.h"

namespace lorvane::machine {

namespace {

const std::regex& targetPattern() {
  static const std::regex re(R"(^(?:[a-zA-Z0-9._-]+@)?(?:[a-zA-Z0-9._-]+|\[[0-9a-fA-F:]+\])$)");
  return re;
}

const std::regex& pythonPattern() {
  static const std::regex re(R"(^[a-zA-Z0-9_./\\:-]+$)");
  return re;
}

bool startsWithDash(const std::string& s) { return !s.empty() && s[0] == '-'; }

}  // namespace

std::string setting(const Json& settings, std::string_view key) { return textAt(settings, key); }

Status validateTarget(const Json& settings) {
  const std::string access = setting(settings, "access");
  if (access == "local") return {};
  const std::string target = setting(settings, "ssh_target");
  const std::string identity = setting(settings, "ssh_identity");
  const std::string python = setting(settings, "remote_python");
  bool ok = access == "ssh" && std::regex_match(target, targetPattern()) && !startsWithDash(target) &&
            !startsWithDash(identity) && (python.empty() || std::regex_match(python, pythonPattern()));
  if (!ok) return fail("invalid SSH host, identity or Python command");

  std::string port;
  if (settings.contains("ssh_port")) {
    const Json& p = settings["ssh_port"];
    port = p.is_string() ? p.get<std::string>() : p.is_number() ? p.dump() : std::string();
  }
  if (port.empty()) return {};
  bool digits = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  int value = digits ? std::stoi(port) : 0;
  if (value < 1 || value > 65535) return fail("invalid SSH port");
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
  return user.empty() ? label : user + "@" + label;
}

}  // namespace lorvane::machine
