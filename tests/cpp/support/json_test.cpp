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

}  // namespace
}  // namespace lorvane
