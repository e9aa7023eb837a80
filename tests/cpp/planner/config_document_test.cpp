/*
 * Checks a config document that is parsed strictly, edited field by field and written back in one
 * fixed form. Numbers keep the text they were read with, so an edit to one field leaves the
 * spelling of the others alone, while values handed in from code are first brought to a canonical
 * form. `setField` appends a record to the caller's list when the stored value really changes, and
 * the tests compare both that list and the document after each edit.
 */
#include "planner/config_document.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lorvane::planner {
namespace {

// Uses EXPECT because ASSERT returns without a value and so works only in void functions. A failed
// parse is reported, and the test goes on with a new document.
ConfigDocument parsed(std::string_view text) {
  auto doc = ConfigDocument::parse(text, "pub/m/model.gguf");
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? *doc : ConfigDocument();
}

TEST(ConfigDocumentParse, AcceptsExactlyOneObject) {
  struct Case {
    const char* name;
    // An owned string, because one case is built at run time: a 1 followed by 400 zeros, which is
    // past the largest double of about 1.8e308.
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"object", R"({"load": {"fields": []}})", true},
      {"surrounding white space", " \n\t{}\r\n ", true},
      {"empty file", "", false},
      {"only white space", "  \n", false},
      {"null", "null", false},
      {"array", "[{}]", false},
      {"number", "12", false},
      {"trailing data", "{} {}", false},
      {"trailing garbage", "{}x", false},
      {"unterminated", R"({"load": {)", false},
      {"trailing comma", R"({"a": 1,})", false},
      {"leading zero", R"({"a": 01})", false},
      {"bare fraction", R"({"a": .5})", false},
      {"raw control character", "{\"a\": \"x\ny\"}", false},
      {"bad escape", R"({"a": "\q"})", false},
      {"single quotes", "{'a': 1}", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      // Past the range of a double: refused here as every later JSON reader refuses it.
      {"overflowing exponent", R"({"a": 1e400})", false},
      {"overflowing negative", R"({"a": -1.5E+309})", false},
      {"overflowing integer", "{\"a\": 1" + std::string(400, '0') + "}", false},
      {"underflow is zero", R"({"a": 1e-400})", true},
      {"largest double", R"({"a": 1.7976931348623157e308})", true},
  };
  for (const auto& c : cases) {
    auto doc = ConfigDocument::parse(c.text, "pub/m/model.gguf");
    EXPECT_EQ(doc.has_value(), c.ok) << c.name;
    // The message names the model but not the cause, so one text fits every refusal. `error()` is
    // read only when parsing did fail.
    if (!c.ok && !doc) {
      EXPECT_EQ(doc.error().message, "invalid config for pub/m/model.gguf") << c.name;
    }
  }
}

TEST(ConfigDocumentParse, RefusesNestingDeeperThanTheLimitWithoutCrashing) {
  // 100,000 open brackets would exhaust the stack of a parser that recursed without a limit. The
  // depth limit has to turn this into an ordinary error.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto doc = ConfigDocument::parse(deep, "x");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "invalid config for x");

  // The object and 200 arrays make 201 levels, which have to stay within the limit.
  std::string fine = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_TRUE(ConfigDocument::parse(fine, "x"));
}

TEST(ConfigDocumentWrite, SortsKeysKeepsNumberTextsAndEscapes) {
  // Covers number spellings that a trip through double would lose: `1.50` would become 1.5, and
  // the 23-digit integer would be rounded. The text mixes a literal é, the escape for the same
  // letter and a surrogate pair.
  auto doc = parsed(R"({"preset":"","operation":{"fields":[{"key":"t","value":0.95}]},
    "load":{"z":1,"fields":[],"a":{"y":true,"b":null}},"nums":[1e-7,1.50,32768.0,-0,
    12345678901234567890123,1E+2],"s":"<b>&amp; é \u00e9 \ud83d\ude00 \t\u0001\"\\"})");
  // Keys are sorted at every level while arrays keep their order. `<`, `>` and `&` are written as
  // escapes, but é and the emoji come out as UTF-8 even where the input escaped them. An empty
  // array stays on one line, and the text ends with a newline.
  EXPECT_EQ(doc.write(), R"({
  "load": {
    "a": {
      "b": null,
      "y": true
    },
    "fields": [],
    "z": 1
  },
  "nums": [
    1e-7,
    1.50,
    32768.0,
    -0,
    12345678901234567890123,
    1E+2
  ],
  "operation": {
    "fields": [
      {
        "key": "t",
        "value": 0.95
      }
    ]
  },
  "preset": "",
  "s": "\u003cb\u003e\u0026amp; é é 😀 \t\u0001\"\\"
}
)");
}

TEST(ConfigDocumentWrite, NewDocumentAndByteWiseKeyOrder) {
  // A new document already holds both sections with empty field lists and a blank preset.
  EXPECT_EQ(ConfigDocument().write(),
            "{\n  \"load\": {\n    \"fields\": []\n  },\n  \"operation\": {\n    \"fields\": []\n  "
            "},\n  \"preset\": \"\"\n}\n");
  // Upper case sorts before lower case, and bytes above 0x7F after ASCII.
  EXPECT_EQ(parsed(R"({"é":1,"b":2,"B":3})").write(),
            "{\n  \"B\": 3,\n  \"b\": 2,\n  \"é\": 1\n}\n");
}

TEST(ConfigDocumentWrite, ReplacesInvalidUtf8AndLoneSurrogates) {
  // Neither input is refused. The single byte FF and the high surrogate without its partner each
  // become U+FFFD, the bytes EF BF BD. The letters after the `\x` escapes are not hex digits, so
  // they end the escapes.
  auto doc = parsed("{\"a\":\"x\xFFy\",\"b\":\"\\ud800z\"}");
  EXPECT_EQ(doc.write(), "{\n  \"a\": \"x\xEF\xBF\xBDy\",\n  \"b\": \"\xEF\xBF\xBDz\"\n}\n");
}

TEST(ConfigDocumentWrite, RepeatedKeyKeepsLastValue) {
  EXPECT_EQ(parsed(R"({"a":1,"a":2})").write(), "{\n  \"a\": 2\n}\n");
  // Past the small-object scan the keys are indexed; repeats still land at the first place.
  std::string many = "{";
  // Forty different keys, then three repeats whose values change type. The size has to stay 40,
  // and k17, which is not repeated, keeps its number.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":\"again\",\"k39\":null,\"k0\":[]}";
  ConfigDocument doc = parsed(many);
  Json j = doc.toJson();
  EXPECT_EQ(j.size(), 40u);
  EXPECT_EQ(j["k3"], "again");
  EXPECT_EQ(j["k39"], nullptr);
  EXPECT_EQ(j["k0"], Json::array());
  EXPECT_EQ(j["k17"], 17);
}

// A file of many keys, repeated ones included, parses in linear time: 80,000 keys took 21 s
// when every key was looked up among the keys before it.
TEST(ConfigDocumentParse, ManyKeysParseInLinearTime) {
  std::string text = "{";
  // The index wraps at 150,000, so the last 50,000 entries repeat earlier keys. `key7` is written
  // with 7 and again with 150,007, and the later value wins. With `end` that leaves 150,001 keys.
  for (int i = 0; i < 200000; ++i) text += "\"key" + std::to_string(i % 150000) + "\":" + std::to_string(i) + ",";
  text += "\"end\":0}";
  auto start = std::chrono::steady_clock::now();
  auto doc = ConfigDocument::parse(text, "x");
  // The clock stops before the conversions to Json below, so the limit applies to parsing alone.
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->toJson().size(), 150001u);
  EXPECT_EQ(doc->toJson()["key7"], 150007);
  EXPECT_LT(took, std::chrono::seconds(10));  // quadratic, it takes over a minute
}

TEST(ConfigDocumentField, LookupTakesFirstObjectWithTheKey) {
  auto doc = parsed(R"({"load":{"fields":[7,"x",{"key":"k"},{"key":"k","value":2},
      {"key":"c","value":{"checked":true}}]},"operation":[]})");
  // The number and the text in the list are skipped. The search stops at the first object with the
  // key, so the 2 in the next one is not returned.
  EXPECT_EQ(doc.field("load", "k"), Json());  // first match has no value
  EXPECT_EQ(doc.field("load", "c"), Json::parse(R"({"checked":true})"));
  EXPECT_EQ(doc.field("load", "missing"), Json());
  // A section that is an array, like one that is absent, reads as null rather than as an error.
  EXPECT_EQ(doc.field("operation", "k"), Json());
  EXPECT_EQ(doc.field("nosuch", "k"), Json());
}

struct SetCase {
  const char* name;
  std::string_view text;  // "" = the new document
  std::string_view section;
  std::string_view key;
  // Null asks for the field to be removed.
  Json value;
  Json record;              // expected change record (without reason), or null for none
  std::string_view fields;  // expected compact `fields` of the section after the edit
};

// Equality is decided on canonical text. A float 32768.0 handed in becomes `32768` and matches a
// stored `32768`, so nothing is recorded; a stored `32768.0` keeps its spelling, differs, and is
// replaced with a record. Key order inside an object does not count. A null section or null
// `fields` is treated as absent and gets filled in.
TEST(ConfigDocumentSetField, RecordsOnlyRealChanges) {
  const SetCase cases[] = {
      {"same number", R"({"load":{"fields":[{"key":"c","value":32768}]}})", "load", "c", 32768,
       nullptr, R"([{"key":"c","value":32768}])"},
      {"same number given as a float", R"({"load":{"fields":[{"key":"c","value":32768}]}})", "load",
       "c", 32768.0, nullptr, R"([{"key":"c","value":32768}])"},
      {"stored with a trailing .0", R"({"load":{"fields":[{"key":"c","value":32768.0}]}})", "load",
       "c", 32768, Json::parse(R"({"section":"load","key":"c","old":32768.0,"new":32768})"),
       R"([{"key":"c","value":32768}])"},
      {"same object in another key order",
       R"({"load":{"fields":[{"key":"q","value":{"value":"q8_0","checked":true}}]}})", "load", "q",
       Json::parse(R"({"checked":true,"value":"q8_0"})"), nullptr,
       R"([{"key":"q","value":{"checked":true,"value":"q8_0"}}])"},
      {"remove absent field", R"({"load":{"fields":[{"key":"a","value":1}]}})", "load", "q",
       nullptr, nullptr, R"([{"key":"a","value":1}])"},
      {"remove present field keeps the others in order",
       R"({"load":{"fields":[{"key":"a","value":1},{"key":"q","value":{"checked":true}},{"key":"b","value":2}]}})",
       "load", "q", nullptr,
       Json::parse(R"({"section":"load","key":"q","old":{"checked":true},"new":null})"),
       R"([{"key":"a","value":1},{"key":"b","value":2}])"},
      {"append new field", "", "load", "c", 4096,
       Json::parse(R"({"section":"load","key":"c","old":null,"new":4096})"),
       R"([{"key":"c","value":4096}])"},
      {"replace only the first match, non-objects kept",
       R"({"load":{"fields":["x",{"key":"c","value":1,"extra":true},{"key":"c","value":9}]}})",
       "load", "c", 2, Json::parse(R"({"section":"load","key":"c","old":1,"new":2})"),
       R"(["x",{"extra":true,"key":"c","value":2},{"key":"c","value":9}])"},
      {"load without fields", R"({"load":{"other":1}})", "load", "c", 8192,
       Json::parse(R"({"section":"load","key":"c","old":null,"new":8192})"),
       R"([{"key":"c","value":8192}])"},
      {"null section and null fields", R"({"load":null,"operation":{"fields":null}})", "operation",
       "t", 0.6, Json::parse(R"({"section":"operation","key":"t","old":null,"new":0.6})"),
       R"([{"key":"t","value":0.6}])"},
      {"missing section", "{}", "operation", "t", true,
       Json::parse(R"({"section":"operation","key":"t","old":null,"new":true})"),
       R"([{"key":"t","value":true}])"},
  };
  for (const auto& c : cases) {
    // Blank text cannot go through `parsed`, since an empty file is refused.
    ConfigDocument doc = c.text.empty() ? ConfigDocument() : parsed(c.text);
    Json changes = Json::array();
    // Succeeds even when nothing changes; the only sign of a change is the record in `changes`.
    ASSERT_TRUE(doc.setField(c.section, c.key, c.value, "why", changes)) << c.name;
    if (c.record.is_null()) {
      EXPECT_EQ(changes, Json::array()) << c.name;
    } else {
      Json expected = c.record;
      expected["reason"] = "why";
      // Json compares numbers by value, so 32768.0 in a record equals 32768. What tells these
      // cases apart is whether a record exists at all.
      EXPECT_EQ(changes, Json::array({expected})) << c.name;
    }
    Json sections = doc.toJson();
    // Canonical text has sorted keys and no white space, which is why `extra` comes before `key`
    // in the expected text.
    auto compact = ConfigValue::from(sections[std::string(c.section)]["fields"]).canonical();
    EXPECT_EQ(compact, c.fields) << c.name;
  }
}

TEST(ConfigDocumentSetField, WrongTypesFailAndLeaveTheDocumentAlone) {
  struct Case {
    const char* name;
    std::string_view text;
    const char* error;
  };
  const Case cases[] = {
      {"section is an array", R"({"load":[]})", "invalid config section"},
      {"section is text", R"({"load":"x"})", "invalid config section"},
      {"fields is an object", R"({"load":{"fields":{}}})", "invalid fields"},
      {"fields is a number", R"({"load":{"fields":3}})", "invalid fields"},
  };
  for (const auto& c : cases) {
    ConfigDocument doc = parsed(c.text);
    // Taken before the failing call, to show that an error leaves neither a half-made edit nor a
    // record behind.
    std::string before = doc.write();
    Json changes = Json::array();
    auto s = doc.setField("load", "llm.load.contextLength", 4096, "r", changes);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.error) << c.name;
    EXPECT_EQ(changes, Json::array()) << c.name;
    EXPECT_EQ(doc.write(), before) << c.name;
    // Removing a field such a section cannot hold changes nothing, so it does not fail.
    EXPECT_TRUE(doc.setField("load", "llm.load.contextLength", nullptr, "r", changes)) << c.name;
  }
}

TEST(ConfigDocumentSetField, UntouchedNumbersSurviveAnEdit) {
  auto doc = parsed(R"({"operation":{"fields":[{"key":"p","value":{"checked":true,"value":0.95}},
      {"key":"e","value":1e-7}]},"load":{"fields":[{"key":"n","value":[1.50,-0,12345678901234567890123]},
      {"key":"c","value":32768.0}]}})");
  Json changes = Json::array();
  // Adds a field to `load`, the section that also holds `1.50`, `-0` and the long integer, so the
  // list being edited has to keep their spelling too.
  ASSERT_TRUE(doc.setField("load", "llm.load.speculativeDecoding.draftMtp", true, "", changes));
  std::string out = doc.write();
  for (const char* literal : {"0.95", "1e-7", "1.50", "-0", "12345678901234567890123", "32768.0"})
    EXPECT_NE(out.find(literal), std::string::npos) << literal;
  // The other `true` values in the text belong to `checked`, so this match can only come from the
  // new field.
  EXPECT_NE(out.find("\"value\": true"), std::string::npos);
  // Written text reads back to the same document.
  EXPECT_EQ(parsed(out).write(), out);
}

TEST(ConfigValueFrom, WholeNumbersBecomeIntegers) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {32768.0, "32768"},
      {-0.0, "0"},
      {0.6, "0.6"},
      {0.95, "0.95"},
      {1e-7, "1e-07"},
      {1e300, "1e+300"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {-5, "-5"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigValue::from(c.value).canonical(), c.text) << c.text;
}

}  // namespace
}  // namespace lorvane::planner
