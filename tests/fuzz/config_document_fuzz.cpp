// libFuzzer target for the config document: any text is a document or "invalid config for",
// and a document survives its own writing: the written text parses again and writes the same,
// an edit of a load field keeps it a document, and its JSON form serialises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "planner/config_document.h"

using lorvane::Json;
using lorvane::planner::ConfigDocument;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = ConfigDocument::parse(text, "fuzz");
  if (!doc) {
    if (doc.error().message != "invalid config for fuzz") std::abort();
    return 0;
  }
  std::string written = doc->write();
  auto again = ConfigDocument::parse(written, "fuzz");
  if (!again || again->write() != written) std::abort();
  // What we write, nlohmann reads: numbers in range, UTF-8 valid, one object.
  if (!Json::accept(written)) std::abort();
  Json changes = Json::array();
  if (doc->setField("load", "llm.load.contextLength", 32768, "fuzz", changes)) {
    auto edited = ConfigDocument::parse(doc->write(), "fuzz");
    if (!edited || edited->field("load", "llm.load.contextLength") != Json(32768)) std::abort();
  }
  (void)lorvane::dumpSafe(doc->toJson());
  return 0;
}
