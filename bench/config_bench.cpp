// Config document benchmark: parsing a 1 MB config against nlohmann::json::parse of the same
// text, both measured in this run (median of several runs). Two shapes: many distinct keys in
// one object (the case that was quadratic) and a realistic document padded with fields.
//   config_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "planner/config_document.h"
#include "timing.h"

namespace {

using lorvane::bench::Clock;
using lorvane::bench::medianMs;

std::string manyKeys(size_t bytes) {
  std::string s = "{";
  for (int i = 0; s.size() < bytes; ++i) s += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return s + "\"end\":0}";
}

std::string manyFields(size_t bytes) {
  std::string s = R"({"preset":"","load":{"fields":[)";
  for (int i = 0; s.size() < bytes; ++i)
    s += R"({"key":"llm.load.field)" + std::to_string(i) + R"(","value":{"checked":true,"value":1.50}},)";
  return s + R"({"key":"llm.load.contextLength","value":32768}]},"operation":{"fields":[]}})";
}

}  // namespace

int main() {
  bool ok = true;
  for (auto [name, text] : {std::pair{"one object of many keys", manyKeys(1 << 20)},
                            std::pair{"fields list", manyFields(1 << 20)}}) {
    double ours = medianMs(9, [&] {
      if (!lorvane::planner::ConfigDocument::parse(text, "bench")) std::abort();
    });
    // The parsed value is used, as ours is, so that neither parse can be left out.
    double ref = medianMs(9, [&] {
      if (nlohmann::json::parse(text).is_null()) std::abort();
    });
    double ratio = ours / ref;
    std::printf("config parse, %s (%zu bytes): %.2f ms, nlohmann %.2f ms, ratio %.2f (limit 3)\n", name,
                text.size(), ours, ref, ratio);
    ok = ok && ratio <= 3;
  }
  return ok ? 0 : 1;
}
