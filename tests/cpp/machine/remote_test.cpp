/*
 * Drives `remote` against a scripted fake ssh and compares the arguments, the input text and the
 * result or error text with exact expected values. A fake has to be in place before the call,
 * since `remote` finds `ssh` through the environment, and its record of calls is read afterwards.
 * The last test covers separate arithmetic that turns printed memory figures into a base and a
 * cost per token.
 */
#include <gtest/gtest.h>

#include "machine/host.h"
#include "rig.h"
#include "support/embedded.h"

namespace lorvane::machine {
namespace {

// Blank port, identity and Python command select the defaults. Members of `extra` replace those of
// the same name, type included, so a numeric port takes the place of the blank text.
Json sshSettings(Json extra = Json::object()) {
  Json s{{"access", "ssh"}, {"ssh_target", "bob@studio.local"}, {"ssh_port", ""}, {"ssh_identity", ""},
         {"remote_python", ""}};
  s.update(extra);
  return s;
}

TEST(Remote, ArgumentListAndInputByteForByte) {
  test::TempDir tmp;
  test::FakeSsh ssh(tmp);
  ssh.script(Json::array({{{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", {{"x", 1}}}})}}}));
  test::EnvVar home("HOME");
  // Set before the call, because the `~/` of the identity is expanded from HOME while the
  // arguments are built.
  home.set("/home/bob");
  auto r = remote(sshSettings({{"ssh_port", "2222"}, {"ssh_identity", "~/.ssh/id_ed25519"}, {"remote_python", "/opt/py3"}}),
                  "configs", Json{{"k", "é\"\n"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Json{{"x", 1}}));
  Json call = ssh.calls()[0];
  EXPECT_EQ(call["args"], Json::array({"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p", "2222", "-i",
                                       "/home/bob/.ssh/id_ed25519", "--", "bob@studio.local", "/opt/py3", "-"}));
  std::string agent(*support::embedded("lorvane/agent.py"));
  // The request is quoted twice: once as JSON, then as a string literal in front of the agent's
  // source. The quote inside the value becomes `\"` in the JSON and `\\\"` in the literal, the
  // newline becomes `\\n`, and é stays as plain UTF-8.
  EXPECT_EQ(call["input"].get<std::string>(),
            std::string("REQUEST = \"{\\\"k\\\":\\\"é\\\\\\\"\\\\n\\\",\\\"op\\\":\\\"configs\\\"}\"\n") + agent);
}

TEST(Remote, DefaultsAddNoPortOrIdentity) {
  test::TempDir tmp;
  test::FakeSsh ssh(tmp);
  ssh.script(Json::array({{{"stdout", test::FakeSsh::reply({{"OK", true}, {"Result", {{"y", 2}}}})}}}));
  auto r = remote(sshSettings(), "probe");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["y"], 2);  // envelope members matched without regard to case
  // A blank port or identity drops the flag along with its value, while a blank Python command
  // still yields `python3`.
  EXPECT_EQ(ssh.calls()[0]["args"], Json::array({"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--",
                                                 "bob@studio.local", "python3", "-"}));
}

TEST(Remote, Replies) {
  struct Case {
    const char* name;
    // One entry per ssh run. ResolveFailsTwice scripts a single entry and expects two calls, so
    // that entry answers both.
    Json steps;
    // Compared as a prefix, which lets BadJson name just the start of the JSON library's message.
    const char* want;  // error text; "" for success
    // Two only where standard error says the host name could not be resolved; other failures, such
    // as a refused key with the same exit status 255, are not retried.
    int calls;
  } cases[] = {
      {"AgentError", Json::array({{{"stdout", test::FakeSsh::reply({{"ok", false}, {"error", "KeyError: 'nope'"}})}}}),
       "KeyError: 'nope'", 1},
      {"NoEndMarker", Json::array({{{"stdout", "<<<LORVANE-JSON>>>{\"ok\":true,\"result\":{}}"}}}), "", 1},
      // A login banner printing the markers first: the agent's reply is the last complete pair.
      {"BannerBeforeReply",
       Json::array({{{"stdout", "<<<LORVANE-JSON>>>{\"ok\":true,\"result\":{}}<<<END-LORVANE-JSON>>>\n" +
                                    test::FakeSsh::reply({{"ok", false}, {"error", "KeyError: 'real'"}})}}}),
       "KeyError: 'real'", 1},
      {"BannerWithoutEnd",
       Json::array({{{"stdout", "<<<LORVANE-JSON>>>{\"ok\":true}\n" +
                                    test::FakeSsh::reply({{"ok", false}, {"error", "KeyError: 'real'"}})}}}),
       "KeyError: 'real'", 1},
      {"FailureWithoutText", Json::array({{{"stdout", test::FakeSsh::reply({{"ok", false}})}}}),
       "the host agent failed without saying why", 1},
      {"BadJson", Json::array({{{"stdout", "<<<LORVANE-JSON>>>{oops<<<END-LORVANE-JSON>>>"}}}), "[json.exception", 1},
      {"ResultNotObject", Json::array({{{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", Json::array()}})}}}),
       "json: cannot unmarshal array into reply member result", 1},
      {"OkNotBoolean", Json::array({{{"stdout", test::FakeSsh::reply({{"ok", "yes"}, {"result", Json::object()}})}}}),
       "json: cannot unmarshal string into reply member ok", 1},
      {"ErrorNotText", Json::array({{{"stdout", test::FakeSsh::reply({{"ok", false}, {"error", 7}})}}}),
       "json: cannot unmarshal number into reply member error", 1},
      {"NoMarkerExit", Json::array({{{"stderr", "Permission denied (publickey)."}, {"exit", 255}}}),
       "SSH failed: exit status 255 Permission denied (publickey).", 1},
      {"NoMarkerCleanExit", Json::array({{{"stderr", "python3: not found"}}}), "SSH failed: <nil> python3: not found", 1},
      {"ResolveRetriedOnce",
       Json::array({{{"stderr", "ssh: Could not resolve hostname studio.local"}, {"exit", 255}},
                    {{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", Json::object()}})}}}),
       "", 2},
      {"ResolveFailsTwice", Json::array({{{"stderr", "ssh: Could not resolve hostname x"}, {"exit", 255}}}),
       "SSH failed: exit status 255 ssh: Could not resolve hostname x", 2},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    test::FakeSsh ssh(tmp);
    ssh.script(c.steps);
    auto r = remote(sshSettings(), "configs");
    std::string want = c.want;
    // The text after `<<` is evaluated only when the check fails, so `error()` is not read from a
    // successful result.
    if (want.empty()) EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message.substr(0, want.size()), want) << c.name;
    }
    EXPECT_EQ(ssh.calls().size(), static_cast<size_t>(c.calls)) << c.name;
  }
}

// A port stored as a JSON number by hand keeps its -p.
TEST(Remote, PortStoredAsNumber) {
  test::TempDir tmp;
  test::FakeSsh ssh(tmp);
  ssh.script(Json::array({{{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", Json::object()}})}}}));
  ASSERT_TRUE(remote(sshSettings({{"ssh_port", 2222}}), "whoami"));
  EXPECT_EQ(ssh.calls()[0]["args"], Json::array({"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p", "2222", "--",
                                                 "bob@studio.local", "python3", "-"}));
}

// The stored map decoded once into the value the SSH code uses; access other than "ssh" is this
// computer for the operations, and refused by the check itself.
TEST(Remote, TargetDecodedFromTheStoredMap) {
  auto t = decodeTarget(sshSettings({{"ssh_port", 2222}, {"ssh_identity", "~/k"}, {"remote_python", ""}}));
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_TRUE(t->ssh);
  EXPECT_EQ(t->host, "bob@studio.local");
  EXPECT_EQ(t->port, 2222);
  // Decoding leaves `~/` as stored; the expansion belongs to building the argument list.
  EXPECT_EQ(t->identity, "~/k");
  EXPECT_EQ(t->python, "python3");
  // A host that starts with a dash does not matter here, because local access never uses it.
  EXPECT_FALSE(targetOf(Json{{"access", "local"}, {"ssh_target", "-x"}})->ssh);
  EXPECT_FALSE(targetOf(Json{{"access", "other"}})->ssh);
  EXPECT_EQ(decodeTarget(Json{{"access", "other"}}).error().message, "invalid SSH host, identity or Python command");
  // Blank means no port, but an explicit 0 is an error.
  EXPECT_EQ(targetOf(sshSettings({{"ssh_port", "0"}})).error().message, "invalid SSH port");
}

// Standard error is quoted by its last 8 KiB; a reply past 256 MiB is refused, not held.
TEST(Remote, OutputLimits) {
  test::TempDir tmp;
  test::FakeCommand ssh(tmp, "ssh", "flood.py");
  test::EnvVar mode("FLOOD");
  // FLOOD chooses the stream the fake fills, so one fake serves both limits.
  mode.set("stderr");
  auto r = remote(sshSettings(), "whoami");
  ASSERT_FALSE(r);
  const std::string& e = r.error().message;
  EXPECT_EQ(e.rfind("SSH failed: exit status 255 …", 0), 0u) << e.substr(0, 100);
  // The prefix up to and including the three-byte ellipsis takes 31 bytes. With a full tail of
  // 8,192 that makes 8,223, under the bound of 8,256.
  EXPECT_LT(e.size(), 8192u + 64);
  EXPECT_TRUE(e.ends_with("the real reason")) << e.substr(e.size() - 40);
  mode.set("stdout");
  r = remote(sshSettings(), "whoami");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH failed: the reply is larger than 256 MiB");
}

TEST(Remote, InvalidTargetStartsNothing) {
  test::TempDir tmp;
  test::FakeSsh ssh(tmp);
  auto r = remote(sshSettings({{"ssh_target", "-oProxyCommand=x"}}), "whoami");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid SSH host, identity or Python command");
  // The target is checked before any process starts, so the fake has recorded nothing.
  EXPECT_TRUE(ssh.calls().empty());
}

TEST(Remote, MissingSshIsAStartFailure) {
  test::EnvVar path("PATH");
  path.set("/nonexistent");
  auto r = remote(sshSettings(), "whoami");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("SSH failed: exec: \"ssh\": executable file not found", 0), 0u) << r.error().message;
}

TEST(Estimate, FromLmsOutput) {
  // LM Studio prints these lines on standard error; the last "Estimated Total Memory" wins.
  EXPECT_EQ(estimatedTotal("Model: x\nEstimated GPU Memory:   1.00 GB\nEstimated Total Memory: 9.5 GB\n"), 9.5e9);
  // GB counts in powers of ten and GiB in powers of two: the later line gives 2 × 1,073,741,824,
  // and the 1 GB before it is dropped.
  EXPECT_EQ(estimatedTotal("Estimated Total Memory: 1 GB\n  Estimated Total Memory: 2.00 GiB  \n"), 2.0 * 1073741824);
  EXPECT_EQ(estimatedTotal("Estimated Total Memory: 512 Bytes"), 512);
  // An unknown unit gives 0, the same answer as a missing line, and `estimateFrom` refuses a 0.
  EXPECT_EQ(estimatedTotal("Estimated Total Memory: 3 parsecs"), 0);
  EXPECT_EQ(estimatedTotal("nothing here"), 0);

  // The two totals are 122,880 tokens apart: 12e9 / 122,880 = 97,656.25 bytes per token. The base
  // is the first total less 8,192 tokens at that rate, 9.5e9 - 0.8e9 = 8.7e9.
  auto e = estimateFrom(9.5e9, 21.5e9);
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->perToken, 97656.25);
  EXPECT_DOUBLE_EQ(e->base, 8.7e9);
  EXPECT_FALSE(estimateFrom(0, 5e9));
  EXPECT_FALSE(estimateFrom(5e9, 5e9));                 // no growth
  // Growth of 500 bytes per token over 8,192 tokens is 4,096,000, more than the first total of
  // 1,000,000.
  EXPECT_FALSE(estimateFrom(1e6, 1e6 + 122880.0 * 500));  // base would be negative
}

}  // namespace
}  // namespace lorvane::machine
