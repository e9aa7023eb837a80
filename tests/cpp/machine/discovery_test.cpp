// The pure parts of finding servers; the sweep itself is tested inside network namespaces
// (tests/python/test_discovery.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "machine/discovery.h"

namespace lorvane::machine {
namespace {

TEST(Discovery, EachNetworkIsScannedOnceWhateverItsInterfaces) {
  EXPECT_EQ(hostsToScan({"127.0.0.1"}), std::vector<std::string>{"127.0.0.1"});
  auto hosts = hostsToScan({"127.0.0.1", "192.168.1.5", "10.0.0.7", "192.168.1.9"});
  EXPECT_EQ(hosts.size(), 509u);
  EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()).size(), 509u);
  EXPECT_EQ(hosts.front(), "127.0.0.1");
  for (const char* h : {"192.168.1.1", "192.168.1.254", "10.0.0.1", "10.0.0.254"})
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), h), hosts.end()) << h;
  for (const char* h : {"192.168.1.0", "192.168.1.255", "10.0.0.255"})
    EXPECT_EQ(std::find(hosts.begin(), hosts.end(), h), hosts.end()) << h;
}

TEST(Discovery, ConnectionTestAsksTheUrlsOrigin) {
  struct Case {
    Json url;
    std::optional<std::string> base;
  } cases[] = {
      {"http://192.168.1.20:1234/v1", "http://192.168.1.20:1234"},
      {"http://studio.local", "http://studio.local:1234"},
      {"https://studio.local/api?x=1#y", "https://studio.local:1234"},
      {"http://[::1]/v1", "http://[::1]:1234"},
      {"http://[fe80::1]:5678", "http://[fe80::1]:5678"},
      {"http://user:secret@host:9/", "http://host:9"},
      {"192.168.1.20:1234", std::nullopt},
      {"", std::nullopt},
      {1234, std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(connectionBase(c.url), c.base) << c.url.dump();
}

}  // namespace
}  // namespace lorvane::machine
