// The config/memory vectors shared with the worker's Python tests.
#include <gtest/gtest.h>

#include "planner/proposal.h"
#include "support/json.h"

namespace lorvane::planner {
namespace {

TEST(ConfigMemoryVectors, BackEndAgreesWithEveryCase) {
  auto file = readMap(LORVANE_SOURCE_DIR "/tests/vectors/config_memory.json");
  ASSERT_TRUE(file) << file.error().message;
  const Json& cases = (*file)["cases"];
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::string name = c["name"];
    Json proposal = c["proposal"];
    // The vector keeps its config text beside the proposal, so it is copied in before
    // currentMemory reads the proposal.
    proposal["current_text"] = c["config"];
    Json memory = currentMemory(proposal);
    // Null is an expected answer of its own: the back end must then give null as well, not a
    // number such as 0.
    if (c["memory_bytes"].is_null()) {
      EXPECT_TRUE(memory.is_null()) << name << ": " << memory;
    } else {
      ASSERT_TRUE(memory.is_number()) << name;
      EXPECT_EQ(memory.get<double>(), c["memory_bytes"].get<double>()) << name;
    }

    ConfigDocument doc;
    // A config that is no string, or that fails to parse, leaves doc as constructed, and
    // eightBitCache is still held to the vector's answer.
    if (c["config"].is_string())
      if (auto parsed = ConfigDocument::parse(c["config"].get<std::string>(), "")) doc = *parsed;
    EXPECT_EQ(eightBitCache(doc, c["proposal"]["format"].get<std::string>()),
              c["kv_8bit"].get<bool>())
        << name;
  }
}

}  // namespace
}  // namespace lorvane::planner
