/*
 * Checks that the reported version is the stamped one or, in a build without a stamp, the one in
 * project.json.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/embedded.h"
#include "support/json.h"
#include "support/version.h"

namespace lorvane {
namespace {

TEST(Version, FromStampOrCarriedDescriptor) {
#ifdef LORVANE_STAMPED_VERSION
  EXPECT_EQ(appVersion(), LORVANE_STAMPED_VERSION);
#else
  std::ifstream in(std::string(LORVANE_SOURCE_DIR) + "/project.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(appVersion(), Json::parse(text.str())["info"]["productVersion"]);
  // Comparing the whole text catches a build that carries an outdated copy of the descriptor.
  EXPECT_EQ(*support::embedded("project.json"), text.str());
#endif
}

}  // namespace
}  // namespace lorvane
