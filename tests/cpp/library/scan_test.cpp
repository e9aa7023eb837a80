#include "library/scan.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"

namespace lorvane::library {
namespace {

namespace fs = std::filesystem;
using testing::GgufBytes;
using testing::TempDir;

std::string tinyGguf(const std::string& arch = "llama") {
  GgufBytes g = GgufBytes::start(2);
  g.kvString("general.architecture", arch).kvStrings("tokenizer.ggml.tokens", std::vector<std::string>{"a", "b"});
  return g.b;
}

// safetensors header bytes naming the given tensors.
std::string shard(const std::vector<std::string>& names) {
  Json h = Json::object();
  for (const auto& n : names) h[n] = {{"dtype", "BF16"}, {"shape", {1}}, {"data_offsets", {0, 2}}};
  std::string text = h.dump();
  return GgufBytes().u64(text.size()).raw(text).raw("\0\0").b;
}

std::vector<std::string> rels(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["rel"].get<std::string>());
  return out;
}

const Json& byRel(const Json& entries, const std::string& rel) {
  for (const auto& e : entries)
    if (e["rel"] == rel) return e;
  static const Json none;
  ADD_FAILURE() << "no entry " << rel;
  return none;
}

TEST(Scan, WalksTwoLevelsInNameOrder) {
  TempDir d;
  d.write("root.gguf", tinyGguf());
  d.write("pub/x.gguf", tinyGguf());
  d.write("pub/m/model.Q4.GGUF", tinyGguf());
  d.write("pub/m/notes.txt", "hi");
  d.write("pub/m/sub/deep.gguf", tinyGguf());
  d.write("pub/.hidden/h.gguf", tinyGguf());
  d.write(".cache/c/c.gguf", tinyGguf());
  d.write("a/b/first.gguf", tinyGguf());
  d.write("target/real/t.gguf", tinyGguf() + std::string(100, '\0'));
  fs::create_directory_symlink(d.path() / "target/real", d.path() / "pub/linked");
  fs::create_symlink(d.path() / "target/real/t.gguf", d.path() / "pub/m/link.gguf");
  fs::create_symlink(d.path() / "nowhere.gguf", d.path() / "pub/m/dangling.gguf");
  ASSERT_EQ(::mkfifo((d.path() / "pub/m/pipe.gguf").c_str(), 0644), 0);

  Json entries = scanModels(d.path());
  // Breadth first: the first-level folders' own files come before any second-level folder's.
  EXPECT_THAT(rels(entries), ::testing::ElementsAre("pub/x.gguf", "a/b/first.gguf", "pub/m/link.gguf",
                                                    "pub/m/model.Q4.GGUF", "target/real/t.gguf"));
  EXPECT_EQ(byRel(entries, "pub/m/link.gguf")["size_bytes"], tinyGguf().size() + 100);
  EXPECT_EQ(byRel(entries, "pub/m/link.gguf")["vocab"]["size"], 2u);
}

TEST(Scan, ProjectorsAndFormats) {
  TempDir d;
  d.write("pub/m/model-q4.gguf", tinyGguf());
  d.write("pub/m/model-q8.gguf", tinyGguf());
  d.write("pub/m/MMPROJ-model-f16.gguf", std::string(300, 'p'));
  d.write("pub/m/mmproj-b.bin", std::string(200, 'p'));
  d.write("pub/m/weights.SAFETENSORS", shard({"w"}));
  d.write("pub/m/config.json", R"({"model_type":"llama"})");
  d.write("pub/other/o.gguf", tinyGguf());

  Json entries = scanModels(d.path());
  EXPECT_THAT(rels(entries), ::testing::ElementsAre("pub/m/model-q4.gguf", "pub/m/model-q8.gguf", "pub/other/o.gguf"));
  EXPECT_EQ(byRel(entries, "pub/m/model-q4.gguf")["mmproj_bytes"], (Json{300, 200}));
  EXPECT_EQ(byRel(entries, "pub/m/model-q8.gguf")["mmproj_bytes"], (Json{300, 200}));
  EXPECT_EQ(byRel(entries, "pub/other/o.gguf")["mmproj_bytes"], Json::array());
}

TEST(Scan, SafetensorsFolders) {
  TempDir d;
  d.write("pub/noconfig/model.safetensors", shard({"w"}));
  d.write("pub/badconfig/model.safetensors", shard({"w"}));
  d.write("pub/badconfig/config.json", "{not json");
  d.write("pub/both/model.safetensors", shard({"w"}));
  const std::string bothConfig = R"({"model_type":"qwen3","num_hidden_layers":28})";
  d.write("pub/both/config.json", bothConfig);
  d.write("pub/both/both-q4.gguf", tinyGguf());
  d.write("pub/vl/model.safetensors", shard({"w"}));
  d.write("pub/vl/config.json",
          R"({"model_type":"gemma3","text_config":{"model_type":"gemma3_text","num_hidden_layers":34},)"
          R"("llm_config":{"num_hidden_layers":1}})");
  d.write("pub/llm/model.safetensors", shard({"w"}));
  d.write("pub/llm/config.json", R"({"llm_config":{"num_hidden_layers":24},"text_config":"not an object"})");

  Json entries = scanModels(d.path());
  EXPECT_THAT(rels(entries), ::testing::ElementsAre("pub/badconfig", "pub/both", "pub/both/both-q4.gguf",
                                                    "pub/llm", "pub/vl"));
  EXPECT_TRUE(byRel(entries, "pub/badconfig")["arch"].is_null());
  const Json& both = byRel(entries, "pub/both");
  EXPECT_EQ(both["format"], "safetensors");
  // Every file counts toward the folder's size, the GGUF file included.
  EXPECT_EQ(both["size_bytes"], shard({"w"}).size() + bothConfig.size() + tinyGguf().size());
  EXPECT_EQ(both["arch"], (Json{{"model_type", "qwen3"}, {"num_hidden_layers", 28}, {"top_model_type", "qwen3"}}));
  EXPECT_EQ(byRel(entries, "pub/vl")["arch"],
            (Json{{"model_type", "gemma3_text"}, {"num_hidden_layers", 34}, {"top_model_type", "gemma3"}}));
  EXPECT_EQ(byRel(entries, "pub/llm")["arch"], (Json{{"num_hidden_layers", 24}, {"top_model_type", nullptr}}));
}

TEST(Scan, MtpDeclarationAndWeights) {
  const std::string textConfig = R"({"text_config":{"num_hidden_layers":40,"mtp_num_hidden_layers":1}})";
  auto index = [](const std::vector<std::string>& names) {
    Json map = Json::object();
    for (const auto& n : names) map[n] = "model-00001-of-00001.safetensors";
    return Json{{"weight_map", map}}.dump();
  };
  struct Case {
    const char* name;
    std::string config;
    std::string index;  // "" for no index file
    std::vector<std::string> shardNames;
    Json mtp;
    Json weights;  // null for absent
  } cases[] = {
      {"extra layer in the index", textConfig, index({"model.layers.39.mlp.gate.weight", "model.layers.40.mlp.gate.weight"}),
       {"w"}, {{"num_hidden_layers", 1}}, true},
      {"index stops at the last layer", textConfig, index({"model.layers.39.mlp.gate.weight", "lm_head.weight"}),
       {"model.mtp.fc.weight"}, {{"num_hidden_layers", 1}}, false},
      {"vision layers do not count", textConfig, index({"model.visual.layers.50.attn.qkv.weight"}), {}, {{"num_hidden_layers", 1}}, false},
      {"index without weight_map", textConfig, R"({"metadata":{}})", {"model.mtp.x"}, {{"num_hidden_layers", 1}}, false},
      {"no index: shard headers", textConfig, "", {"model.layers.0.w", "MTP.fc.weight"}, {{"num_hidden_layers", 1}}, true},
      {"unreadable index: shard headers", textConfig, "{broken", {"model.nextn.eh_proj"}, {{"num_hidden_layers", 1}}, true},
      {"name part must start with mtp", textConfig, index({"model.layers.3.xmtp.w", "model.layers.3.mlp_mtp.w"}), {},
       {{"num_hidden_layers", 1}}, false},
      {"nextn layer count", R"({"num_hidden_layers":4,"num_nextn_predict_layers":"2"})", index({"model.layers.4.eh_proj"}),
       {}, {{"num_hidden_layers", 2}}, true},
      {"mtp_config wins", R"({"mtp_config":{"num_hidden_layers":3,"target_layer_ids":[7]},"mtp_num_hidden_layers":1})",
       index({"a"}), {}, {{"num_hidden_layers", 3}, {"target_layer_ids", {7}}}, false},
      {"no declaration", R"({"num_hidden_layers":4,"mtp_num_hidden_layers":0})", index({"model.mtp.w"}), {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    TempDir d;
    d.write("p/m/config.json", c.config);
    d.write("p/m/model-00001-of-00001.safetensors", shard(c.shardNames.empty() ? std::vector<std::string>{"w"} : c.shardNames));
    if (!c.index.empty()) d.write("p/m/model.safetensors.index.json", c.index);
    Json arch = scanModels(d.path())[0]["arch"];
    EXPECT_EQ(arch.value("mtp", Json()), c.mtp) << c.name;
    EXPECT_EQ(arch.value("mtp_weights", Json()), c.weights) << c.name;
  }
}

TEST(Scan, MtpWeightsErrors) {
  TempDir d;
  auto bad = [&](const std::string& name, const std::string& bytes) { return d.write(name, bytes); };
  struct Case {
    const char* name;
    fs::path shard;
    std::string want;
  } cases[] = {
      {"short length", bad("short.safetensors", "abc"), "bad tensor header"},
      {"length above 100 MiB", bad("huge.safetensors", GgufBytes().u64(104857601).b), "bad tensor header"},
      {"header cut short", bad("cut.safetensors", GgufBytes().u64(100).raw("{}").b), "bad tensor header"},
      {"missing shard", d.path() / "gone.safetensors", "open " + (d.path() / "gone.safetensors").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = mtpWeights(d.path(), {c.shard}, 40);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
  auto parse = mtpWeights(d.path(), {bad("json.safetensors", GgufBytes().u64(5).raw("{oops").b)}, 40);
  ASSERT_FALSE(parse);
  EXPECT_THAT(parse.error().message, ::testing::HasSubstr("parse error"));

  // A failed check leaves mtp_weights out; the planner then assumes the layers are there.
  d.write("p/m/config.json", R"({"num_hidden_layers":4,"mtp_num_hidden_layers":1})");
  d.write("p/m/model.safetensors", "abc");
  Json arch = scanModels(d.path())[0]["arch"];
  EXPECT_TRUE(arch.contains("mtp"));
  EXPECT_FALSE(arch.contains("mtp_weights"));
}

// Side files are read whole: a FIFO would block the scan for ever and a huge file would fill
// memory, so both count as unreadable.
TEST(Scan, SideFilesThatWouldHangOrFloodAreUnreadable) {
  TempDir d;
  auto fifo = [&](const std::string& rel) {
    fs::create_directories((d.path() / rel).parent_path());
    ASSERT_EQ(::mkfifo((d.path() / rel).c_str(), 0644), 0) << rel;
  };
  auto huge = [&](const std::string& rel) {
    fs::path p = d.write(rel, "{}");
    fs::resize_file(p, 104857601);  // sparse
  };
  d.write("p/fifo/model.safetensors", shard({"w"}));
  fifo("p/fifo/config.json");
  d.write("p/huge/model.safetensors", shard({"w"}));
  huge("p/huge/config.json");
  // The index cannot be read, so the shard headers answer.
  const std::string mtpConfig = R"({"num_hidden_layers":4,"mtp_num_hidden_layers":1})";
  d.write("p/fifoindex/model.safetensors", shard({"model.mtp.fc.weight"}));
  d.write("p/fifoindex/config.json", mtpConfig);
  fifo("p/fifoindex/model.safetensors.index.json");
  d.write("p/hugeindex/model.safetensors", shard({"model.mtp.fc.weight"}));
  d.write("p/hugeindex/config.json", mtpConfig);
  huge("p/hugeindex/model.safetensors.index.json");
  fifo("hub/models/a/fifo/manifest.json");
  huge("hub/models/a/huge/manifest.json");
  d.write("hub/models/a/ok/manifest.json", R"({"owner":"a","name":"ok"})");

  Json entries = scanModels(d.path());
  EXPECT_THAT(rels(entries), ::testing::ElementsAre("p/fifo", "p/fifoindex", "p/huge", "p/hugeindex"));
  EXPECT_TRUE(byRel(entries, "p/fifo")["arch"].is_null());
  EXPECT_TRUE(byRel(entries, "p/huge")["arch"].is_null());
  EXPECT_EQ(byRel(entries, "p/fifoindex")["arch"]["mtp_weights"], true);
  EXPECT_EQ(byRel(entries, "p/hugeindex")["arch"]["mtp_weights"], true);
  EXPECT_EQ(hubMap(d.path()), (Json{{"a/ok", Json::array()}}));
}

TEST(Scan, BadHeadersAreRecordedAndSerialiseSafely) {
  TempDir d;
  d.write("pub/m/broken.gguf", GgufBytes::start(0, 1).b);
  GgufBytes odd = GgufBytes::start(1);
  odd.kvString("general.n\xc3me", "\xff");
  d.write("pub/m/odd.gguf", odd.b);
  Json entries = scanModels(d.path());
  // The modification time tells a replaced file apart (kept estimates depend on it).
  struct stat st;
  ASSERT_EQ(::stat((d.path() / "pub/m/broken.gguf").c_str(), &st), 0);
  EXPECT_EQ(entries[0]["modified_ns"], int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  entries[0].erase("modified_ns");
  EXPECT_EQ(entries[0],
            (Json{{"rel", "pub/m/broken.gguf"}, {"format", "gguf"}, {"size_bytes", 24}, {"mmproj_bytes", Json::array()},
                  {"gguf", nullptr}, {"vocab", nullptr}, {"error", "unsupported GGUF"}}));
  EXPECT_FALSE(entries[1].contains("error"));
  EXPECT_TRUE(entries[1]["vocab"].is_null());
  EXPECT_NO_THROW(dumpSafe(entries));
  EXPECT_THAT(dumpSafe(entries), ::testing::HasSubstr("general.n\xef\xbf\xbdme"));
}

TEST(Scan, MissingRootGivesNothing) {
  TempDir d;
  EXPECT_EQ(scanModels(d.path() / "absent"), Json::array());
}

TEST(Hub, ManifestsGiveBaseKeysInOrder) {
  TempDir d;
  d.write("hub/models/qwen/qwen3/manifest.json",
          R"({"type":"model","owner":"qwen","name":"qwen3","dependencies":[)"
          R"({"type":"model","purpose":"draftModel","modelKeys":["x/draft"]},)"
          R"({"type":"model","purpose":"baseModel","modelKeys":["lmstudio-community/qwen3-gguf","lmstudio-community/qwen3-mlx-4bit"]}]})");
  d.write("hub/models/ibm/granite/manifest.json", R"({"owner":"ibm","name":"granite"})");
  d.write("hub/models/bad/one/manifest.json", "[1,2]");
  d.write("hub/models/anon/x/manifest.json", R"({"name":"x","dependencies":[{"purpose":"baseModel","modelKeys":["a"]},)"
                                             R"({"purpose":"baseModel","modelKeys":["b"]},"junk"]})");
  EXPECT_EQ(hubMap(d.path()), (Json{{"qwen/qwen3", {"lmstudio-community/qwen3-gguf", "lmstudio-community/qwen3-mlx-4bit"}},
                                    {"ibm/granite", Json::array()},
                                    {"/x", {"a", "b"}}}));
  EXPECT_EQ(hubMap(d.path() / "nowhere"), Json::object());
}

}  // namespace
}  // namespace lorvane::library
