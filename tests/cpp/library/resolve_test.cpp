#include "library/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lorvane::library {
namespace {

Json gguf(const std::string& rel) { return {{"rel", rel}, {"format", "gguf"}}; }
Json mlx(const std::string& rel) { return {{"rel", rel}, {"format", "safetensors"}}; }

std::vector<std::string> rels(const modelGroup& g) {
  std::vector<std::string> out;
  for (const auto& m : g.models) out.push_back(m["rel"].get<std::string>());
  return out;
}

const Json kModels = {
    gguf("publisher/folder/model.gguf"),
    gguf("lmstudio-community/qwen3-gguf/qwen3-q8_0.gguf"),
    gguf("lmstudio-community/qwen3-gguf/qwen3-q4_k_m.gguf"),
    mlx("lmstudio-community/qwen3-mlx-4bit"),
    mlx("pub/both"),
    gguf("pub/both/both-q4.gguf"),
    gguf("pub/bothers/x.gguf"),
};

TEST(Resolve, MatchesPathsAndHubBaseKeys) {
  Json probe = {
      {"models", kModels},
      {"hub", {{"Qwen/Qwen3", {"lmstudio-community/qwen3-gguf", "LMStudio-Community/Qwen3-MLX-4bit"}},
               {"pub/both-hub", {"pub/both"}},
               {"owner/bykey", {"pub/bothers"}}}},
      {"lms_ls",
       {{{"path", "Publisher\\Folder\\Model.GGUF"}, {"modelKey", "m"}},
        {{"path", "qwen/qwen3"}, {"modelKey", "qwen/qwen3"}},
        {{"path", "pub/both-hub"}, {"modelKey", "b"}},
        {{"path", "somewhere/else"}, {"modelKey", "Owner/ByKey"}},
        {{"path", "gone/model.gguf"}, {"modelKey", "gone"}}}},
  };
  auto groups = resolve(probe);
  ASSERT_EQ(groups.size(), 5u);
  struct Want {
    const char* name;
    std::vector<std::string> rels;
    bool hub;
  } want[] = {
      {"path in other case and separators", {"publisher/folder/model.gguf"}, false},
      // A folder key sweeps its GGUF files in sorted rel order; an MLX key takes its one folder.
      {"hub base keys", {"lmstudio-community/qwen3-gguf/qwen3-q4_k_m.gguf", "lmstudio-community/qwen3-gguf/qwen3-q8_0.gguf",
                         "lmstudio-community/qwen3-mlx-4bit"}, true},
      // A base key that is itself a concrete model takes only that model, not the files inside.
      {"base key names a concrete folder", {"pub/both"}, true},
      // Found through the model key; "pub/bothers" must not match the prefix "pub/both".
      {"hub list found by model key", {"pub/bothers/x.gguf"}, false},
      {"files missing", {}, false},
  };
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(rels(groups[i]), want[i].rels) << want[i].name;
    EXPECT_EQ(groups[i].hub, want[i].hub) << want[i].name;
    EXPECT_EQ(groups[i].entry, probe["lms_ls"][i]) << want[i].name;
  }
}

TEST(Resolve, SyntheticEntriesWithoutALibraryList) {
  Json models = {gguf("B/two.gguf"), gguf("a/one.gguf"), gguf("b/TWO.gguf")};
  for (Json listing : {Json(nullptr), Json("not json"), Json::object()}) {
    auto groups = resolve({{"models", models}, {"hub", Json::object()}, {"lms_ls", listing}});
    // One entry per distinct lower-cased rel, sorted; the later duplicate wins.
    ASSERT_EQ(groups.size(), 2u) << listing;
    EXPECT_EQ(groups[0].entry, (Json{{"modelKey", "a/one.gguf"}, {"path", "a/one.gguf"}, {"displayName", "a/one.gguf"}, {"type", "llm"}}));
    EXPECT_EQ(groups[1].entry["modelKey"], "b/TWO.gguf");
    EXPECT_EQ(rels(groups[1]), std::vector<std::string>{"b/TWO.gguf"});
  }
  EXPECT_TRUE(resolve({{"models", models}, {"lms_ls", Json::array()}}).empty());
}

// A probe answered by another machine can hold anything; odd values read as empty.
TEST(Resolve, OddProbesFromAnotherMachine) {
  Json odd[] = {
      nullptr,
      "text",
      {{"models", "x"}, {"hub", {1, 2}}, {"lms_ls", {1, "a", nullptr}}},
      {{"models", {1, {{"rel", 5}}, gguf("a/b.gguf")}},
       {"hub", {{"h/x", "not a list"}, {"h/y", {3, nullptr}}}},
       {"lms_ls", {{{"path", 7}, {"modelKey", {1}}}, {{"path", "h/y"}}, {{"path", "A\\B.GGUF"}}}}},
  };
  for (const Json& probe : odd) {
    std::vector<modelGroup> groups;
    ASSERT_NO_THROW(groups = resolve(probe)) << probe;
    for (const auto& g : groups) EXPECT_NO_THROW(isSelectedVariant(g.entry, "a/b.gguf")) << probe;
  }
  auto groups = resolve(odd[3]);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1].hub, true);
  EXPECT_EQ(rels(groups[2]), std::vector<std::string>{"a/b.gguf"});
}

TEST(Resolve, SelectedVariant) {
  struct Case {
    const char* name;
    Json selected;
    std::string rel;
    bool want;
  } cases[] = {
      {"quant after @", "qwen/qwen3@Q4_K_M", "lmstudio-community/qwen3-gguf/qwen3-q4_k_m.gguf", true},
      {"other quant", "qwen/qwen3@q4_k_m", "lmstudio-community/qwen3-gguf/qwen3-q8_0.gguf", false},
      {"no @: whole text", "qwen3-mlx", "lmstudio-community/qwen3-mlx-4bit", true},
      {"missing selects all", nullptr, "x/y.gguf", true},
      {"not text selects all", 5, "x/y.gguf", true},
      {"empty after @ selects all", "qwen/qwen3@", "x/y.gguf", true},
  };
  for (const auto& c : cases) {
    Json entry = Json::object();
    if (!c.selected.is_null()) entry["selectedVariant"] = c.selected;
    EXPECT_EQ(isSelectedVariant(entry, c.rel), c.want) << c.name;
  }
}

Json variant(const std::string& concrete, double gb, const Json& sha, bool selected = true,
             const std::string& format = "gguf") {
  Json v = {{"concrete", concrete}, {"weights_bytes", gb * 1e9}, {"format", format}, {"selected_variant", selected}};
  v["vocab"] = sha.is_null() ? Json(nullptr) : Json{{"size", 100}, {"sha256", sha}};
  return v;
}

Json row(const Json& key, std::vector<Json> variants, const std::string& type = "llm") {
  return {{"model_key", key}, {"type", type}, {"variants", variants}};
}

std::vector<std::string> candidates(const Json& v) {
  std::vector<std::string> out;
  for (const auto& c : v["draft_candidates"]) out.push_back(c["model_key"].get<std::string>());
  return out;
}

TEST(Drafts, PoolAndMatching) {
  Json rows = {
      row("big", {variant("big/q4.gguf", 4, "aaaa"), variant("big/q2.gguf", 0.3, "aaaa")}),
      row("d19", {variant("d19/m.gguf", 1.9, "aaaa")}),
      row("d21", {variant("d21/m.gguf", 2.1, "aaaa")}),
      row("d05", {variant("d05/m.gguf", 0.5, "aaaa")}),
      row("d06", {variant("d06/m.gguf", 0.6, "aaaa")}),
      row("d07", {variant("d07/m.gguf", 0.7, "aaaa")}),
      row("other-vocab", {variant("o/m.gguf", 0.1, "bbbb")}),
      row("unselected", {variant("u/m.gguf", 0.2, "aaaa", false)}),
      row("embed", {variant("e/m.gguf", 0.05, "aaaa")}, "embedding"),
      row("novocab", {variant("n/m.gguf", 8, nullptr)}),
      row("mlx", {variant("x/mlx", 0.01, "aaaa", true, "safetensors")}),
      row(7, {variant("k/m.gguf", 9, "aaaa")}),
  };
  attachDrafts(rows);
  const Json& big = rows[0]["variants"][0];
  // Three smallest qualifying, smallest first; 2.1 GB is more than half of 4 GB.
  EXPECT_EQ(candidates(big), (std::vector<std::string>{"d05", "d06", "d07"}));
  EXPECT_EQ(big["draft_candidates"][0], (Json{{"model_key", "d05"}, {"concrete", "d05/m.gguf"}, {"weights_bytes", 0.5e9}}));
  EXPECT_FALSE(big.contains("draft_note"));
  // Its own 0.3 GB variant is the smallest match but never listed; other rows see it.
  EXPECT_EQ(candidates(rows[1]["variants"][0]), (std::vector<std::string>{"big", "d05", "d06"}));
  EXPECT_EQ(rows[0]["variants"][1]["draft_candidates"], Json::array());
  EXPECT_EQ(candidates(rows[3]["variants"][0]), std::vector<std::string>{});
  EXPECT_EQ(rows[3]["variants"][0]["draft_note"], "No smaller compatible model with the same vocabulary was found.");
  EXPECT_EQ(rows[9]["variants"][0]["draft_note"], "No smaller compatible model with the same vocabulary was found.");
  EXPECT_EQ(rows[10]["variants"][0]["draft_note"], "Draft models are unavailable for MLX.");
  EXPECT_EQ(rows[10]["variants"][0]["draft_candidates"], Json::array());
  // A row whose key is not text excludes nothing (and its pool members carry an empty key).
  EXPECT_EQ(candidates(rows[11]["variants"][0]), (std::vector<std::string>{"big", "d05", "d06"}));
  // Smaller unselected and embedding models of the same vocabulary were passed over above.
  EXPECT_EQ(candidates(rows[9]["variants"][0]), std::vector<std::string>{});
}

TEST(Drafts, OddRowsAreLeftAlone) {
  Json rows = {1, "x", {{"model_key", "k"}, {"type", "llm"}, {"variants", "no"}},
               {{"model_key", "m"}, {"type", "llm"},
                {"variants", {7, {{"format", "gguf"}, {"selected_variant", true}, {"vocab", {{"sha256", 5}}},
                                  {"weights_bytes", "big"}}}}}};
  ASSERT_NO_THROW(attachDrafts(rows));
  EXPECT_EQ(rows[3]["variants"][0], 7);
  EXPECT_EQ(rows[3]["variants"][1]["draft_note"], "No smaller compatible model with the same vocabulary was found.");
  Json notAList = "rows";
  ASSERT_NO_THROW(attachDrafts(notAList));
}

TEST(Drafts, FourAndTwoPointOne) {
  Json rows = {row("target", {variant("t.gguf", 4, "cccc")}), row("small", {variant("s.gguf", 1.9, "cccc")}),
               row("near", {variant("n.gguf", 2.1, "cccc")})};
  attachDrafts(rows);
  EXPECT_EQ(candidates(rows[0]["variants"][0]), std::vector<std::string>{"small"});
  EXPECT_EQ(rows[2]["variants"][0]["draft_candidates"], Json::array());
}

TEST(Drafts, EmptyFingerprintNeverMatches) {
  Json rows = {row("a", {variant("a.gguf", 4, "")}), row("b", {variant("b.gguf", 1, "")})};
  attachDrafts(rows);
  EXPECT_EQ(rows[0]["variants"][0]["draft_candidates"], Json::array());
}

}  // namespace
}  // namespace lorvane::library
