#include <chrono>
#include <thread>
#include <tuple>

#include "machine/host.h"
#include "machine/target.h"
#include "support/embedded.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace lorvane::machine {

namespace {

constexpr std::string_view kBegin = "<<<LORVANE-JSON>>>";
constexpr std::string_view kEnd = "<<<END-LORVANE-JSON>>>";

// The envelope's members are matched without regard to case, as a lenient JSON decoder would.
const Json* memberAnyCase(const Json& object, const char* name) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (lowerAscii(it.key()) == name) return &it.value();
  return nullptr;
}

// The reply between the last complete pair of markers: a login banner or a profile script
// printing the markers first must not stand in for the agent, which writes its reply last. With
// no complete pair, the text after the last begin marker.
std::string_view replyText(std::string_view out) {
  size_t end = out.rfind(kEnd);
  if (end != std::string_view::npos) {
    size_t begin = out.rfind(kBegin, end);
    if (begin != std::string_view::npos) return out.substr(begin + kBegin.size(), end - begin - kBegin.size());
  }
  return out.substr(out.rfind(kBegin) + kBegin.size());
}

}  // namespace

Result<Json> decodeReply(std::string_view out) {
  if (out.find(kBegin) == std::string_view::npos) return fail("no reply from the host agent");
  auto envelope = parseJson(replyText(out));
  if (!envelope) return envelope;
  if (!envelope->is_object()) return fail("json: cannot unmarshal " + std::string(envelope->type_name()) + " into an object");
  const Json* ok = memberAnyCase(*envelope, "ok");
  const Json* result = memberAnyCase(*envelope, "result");
  const Json* error = memberAnyCase(*envelope, "error");
  // A member of the wrong type is a reply that does not decode, never a success with nothing in it.
  auto mistyped = [](const Json* v, bool (Json::*is)() const noexcept) { return v && !v->is_null() && !((*v).*is)(); };
  for (auto [v, name, is] : {std::tuple{ok, "ok", &Json::is_boolean}, std::tuple{result, "result", &Json::is_object},
                             std::tuple{error, "error", &Json::is_string}})
    if (mistyped(v, is)) return fail("json: cannot unmarshal " + std::string(v->type_name()) + " into reply member " + name);
  if (ok && ok->is_boolean() && ok->get<bool>()) return result && result->is_object() ? *result : Json::object();
  std::string why = error ? text(*error) : std::string();
  return fail(why.empty() ? "the host agent failed without saying why" : why);
}

std::vector<std::string> sshArguments(const Target& t) {
  std::vector<std::string> args = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
  if (t.port) args.insert(args.end(), {"-p", std::to_string(t.port)});
  if (!t.identity.empty()) args.insert(args.end(), {"-i", expandHome(t.identity)});
  args.insert(args.end(), {"--", t.host, t.python, "-"});
  return args;
}

std::vector<std::string> sshArguments(const Json& settings) {
  auto t = decodeTarget(settings);
  return t && t->ssh ? sshArguments(*t) : std::vector<std::string>{};
}

std::string sshInput(const Json& request) {
  std::string agent(support::embedded("lorvane/agent.py").value_or(""));
  return "REQUEST = " + Json(dumpSafe(request)).dump(-1, ' ', false, Json::error_handler_t::replace) +
         "\n" + agent;
}

Result<Json> remote(const Json& settings, const std::string& op, Json request) {
  auto t = decodeTarget(settings);
  if (!t) return std::unexpected(t.error());
  return remote(*t, op, std::move(request));
}

Result<Json> remote(const Target& target, const std::string& op, Json request) {
  if (!target.ssh) return fail("invalid SSH host, identity or Python command");
  if (!request.is_object()) request = Json::object();
  request["op"] = op;
  std::vector<std::string> argv = {"ssh"};
  auto args = sshArguments(target);
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.input = sshInput(request);
  options.timeout = std::chrono::seconds(180);
  for (int attempt = 0;; ++attempt) {
    ProcessResult r = runProcess(argv, options);
    if (r.outputTooLarge) return fail("SSH failed: the reply is larger than 256 MiB");
    if (r.out.find(kBegin) != std::string::npos) return decodeReply(r.out);
    if (attempt == 0 && r.err.find("Could not resolve hostname") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // Standard error is kept as its last 8 KiB (ProcessResult::err): the end says why.
    return fail("SSH failed: " + r.failureText() + " " + (r.errCut ? "…" : "") + r.err);
  }
}

}  // namespace lorvane::machine
