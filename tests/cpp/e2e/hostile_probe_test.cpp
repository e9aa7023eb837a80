// A probe reply comes from another machine: whatever its members hold, a scan either succeeds
// or fails with a message, and the application keeps serving.
#include <gtest/gtest.h>

#include "app/desktop.h"
#include "rig.h"

namespace lorvane {
namespace {

TEST(HostileProbe, OddMembersNeverCrashTheScan) {
  // A well-formed probe result with no models and 32 GiB of memory (34359738368 bytes); each patch
  // below replaces up to three of its members.
  const Json base{{"os", "linux"}, {"machine", "amd64"}, {"hostname", "h"}, {"python", "3.11"},
                  {"lmstudio_home", "/x"}, {"home_exists", true}, {"downloads_folder", "/x/models"},
                  {"downloads_mounted", true}, {"memory", {{"total_bytes", 34359738368.0}}},
                  {"models", Json::array()}, {"hub", Json::object()}, {"lms_ls", nullptr},
                  {"configs", Json::object()}};
  const Json gguf{{"rel", "p/m/m.gguf"}, {"format", "gguf"}, {"size_bytes", 4e9},
                  {"gguf", {{"general.architecture", "llama"}, {"llama.block_count", 32}}}};
  // The numbers 1e300 and -1e308 still fit a double, so they arrive as ordinary JSON numbers, but
  // multiplying one by the other passes the largest double (about 1.8e308) and gives an infinity.
  const std::vector<Json> patches = {
      {{"models", Json::array({1, "x", nullptr, Json::array()})}},
      {{"models", "many"}},
      {{"models", Json::array({{{"rel", 5}, {"format", "gguf"}, {"gguf", Json::array({1})}}})}},
      {{"models", Json::array({gguf})}, {"configs", {{"p/m/m.gguf.json", 5}}}},
      {{"models", Json::array({gguf})}, {"configs", Json::array({"p/m/m.gguf.json"})}},
      {{"models", Json::array({gguf})}, {"lms_ls", Json::array({{{"modelKey", 3}, {"path", Json::object()}}, 7})}},
      {{"models", Json::array({gguf})}, {"hub", "x"}, {"memory", Json::array()}},
      {{"models", Json::array({{{"rel", "a/b/c"}, {"format", "safetensors"}, {"arch", "llama"}, {"size_bytes", "big"}}})}},
      {{"models", Json::array({{{"rel", "p/m/m.gguf"}, {"format", "gguf"}, {"size_bytes", -1e308},
                                {"gguf", {{"general.architecture", "llama"}, {"llama.block_count", 1e300},
                                          {"llama.attention.head_count", -3}, {"llama.embedding_length", "wide"}}}}})}},
      {{"home_exists", "yes"}},
      {{"memory", {{"total_bytes", 1e300}}}},
  };
  for (const Json& patch : patches) {
    // A fresh folder for each patch, so no settings, history or scripted replies carry over from
    // the one before.
    test::TempDir tmp;
    test::FakeSsh ssh(tmp);
    Json probe = base;
    // The update is shallow: a patch's "memory" replaces the whole object, and members the patch
    // does not name keep their base values.
    probe.update(patch);
    Json whoami{{"ok", true}, {"result", {{"hostname", "box"}, {"user", "u"}}}};
    // Replies are listed in the order the scan asks: who the machine is, then the patched probe.
    ssh.script(Json::array({{{"stdout", test::FakeSsh::reply(whoami)}},
                            {{"stdout", test::FakeSsh::reply({{"ok", true}, {"result", probe}})}}}));
    auto d = app::Desktop::open(tmp.path() / "data");
    ASSERT_TRUE(d);
    auto& desktop = **d;
    ASSERT_TRUE(desktop.request("/api/settings", R"({"access": "ssh", "ssh_target": "10.0.0.9"})"));
    auto r = desktop.request("/api/scan", "null");
    if (r) {
      EXPECT_TRUE((*r)["models"].is_array()) << patch.dump();
      // Every figure that reaches the page is finite.
      EXPECT_EQ(dumpSafe(*r).find("null,\"kv"), std::string::npos);
      EXPECT_GE((*r)["budget_bytes"].get<double>(), 0) << patch.dump();
    } else {
      EXPECT_FALSE(r.error().message.empty()) << patch.dump();
    }
    // Asked after failed scans as well as good ones, on the same Desktop, to show it still
    // answers.
    EXPECT_TRUE(desktop.request("/api/history", "null")) << patch.dump();
  }
}

}  // namespace
}  // namespace lorvane
