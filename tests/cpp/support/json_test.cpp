#include <gtest/gtest.h>

#include "support/json.h"

namespace lorvane {
namespace {

TEST(Num, TextFormOfAnyValue) {
  struct Case {
    Json value;
    double want;
  } cases[] = {
      {12.5, 12.5},     {"12.5", 12.5}, {"3.2768e4", 32768}, {"+3", 3},   {"-2", -2},  {"12.", 12},
      {".5", 0.5},      {".", 0},       {"1e", 0},           {" 12", 0},  {"12 ", 0},  {"0x10", 0},
      {"inf", 0},       {"nan", 0},     {"1e400", 0},        {"", 0},     {nullptr, 0}, {true, 0},
      {Json::array({1}), 0}, {Json::object(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.value), c.want) << c.value.dump();
}

TEST(Num, LongTextFromAModelFileIsReadWithoutCrashing) {
  // A header or probe value can be any length; the check must not recurse per character.
  std::string digits(1 << 20, '7');
  EXPECT_EQ(num(digits), 0);  // overflows: not finite
  EXPECT_DOUBLE_EQ(num("0." + std::string(1 << 20, '0') + "1"), 0);
  EXPECT_EQ(num(digits + "x"), 0);
  EXPECT_FALSE(parseDecimal(std::string(1 << 20, '.')));
}

TEST(ParseJson, NestingBeyondTheLimitIsRefusedBeforeItCanOverflow) {
  auto nested = [](size_t n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  auto deep = parseJson(nested(100000, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "exceeded max depth");
  auto deepObject = parseJson(std::string(100000, ' ') + "{\"a\":" + nested(512, '[', ']') + "}");
  ASSERT_FALSE(deepObject);
  auto limit = parseJson(nested(512, '[', ']'));
  ASSERT_TRUE(limit) << limit.error().message;
  Json copy = *limit;  // copying and writing recurse per level
  EXPECT_EQ(dumpSafe(copy).size(), 1024u);
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  auto text = parseJson("[\"" + std::string(20000, '[') + "\\\"" + std::string(20000, '{') + "\"]");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ((*text)[0].get<std::string>().size(), 40001u);
}

}  // namespace
}  // namespace lorvane
