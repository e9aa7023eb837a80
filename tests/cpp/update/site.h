// The stand-in product website (tests/rig/update_site.py) on loopback over https, with a
// certificate authority made for the test and trusted through the HTTP client's test hook.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/http.h"
#include "support/json.h"
#include "support/process.h"
#include "support/sha256.h"
#include "temp_dir.h"
#include "update/client.h"

namespace lorvane::update::test {

inline std::string rig(const std::string& name) {
  return std::string(LORVANE_SOURCE_DIR) + "/tests/rig/" + name;
}

class FakeSite {
 public:
  // The steps depend on each other: the server needs the certificate files, and the port is known
  // only once the server has printed its ready line. The test authority is installed last, so a
  // throw from an earlier step, which skips the destructor, leaves no hook to reset.
  FakeSite() {
    auto certs =
        runProcess({"python3", rig("test_ca.py"), (tmp_.path() / "tls").string(), "127.0.0.1"});
    if (!certs.ok()) throw std::runtime_error("test_ca.py: " + certs.err);
    // Creates the site root along with releases; the ofstream in write() makes no folders itself.
    std::filesystem::create_directories(root() / "releases");
    auto c = Child::spawn(
        {"python3", rig("update_site.py"), "--root", root().string(), "--tls",
         (tmp_.path() / "tls/server.pem").string(), (tmp_.path() / "tls/server.key").string()},
        tmp_.path());
    if (!c) throw std::runtime_error(c.error().message);
    child_ = std::move(*c);
    std::string line;
    pollfd p{child_->output(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    char ch;
    // Reads one byte at a time, stopping at the first newline, and waits at most 200 ms per poll
    // so that the deadline is checked again even when the server stays silent.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
      if (::poll(&p, 1, 200) > 0 && ::read(child_->output(), &ch, 1) == 1) line += ch;
    std::istringstream words(line);
    std::string ready;
    words >> ready >> port_;
    // A line such as "READY 8443" gives port 8443. With nothing read before the deadline, the word
    // stays empty and this throws.
    if (ready != "READY" || port_ <= 0)
      throw std::runtime_error("update site did not start: " + line);
    http::setTestCaFile((tmp_.path() / "tls/ca.pem").string());
  }
  ~FakeSite() { http::setTestCaFile(""); }

  std::filesystem::path root() const { return tmp_.path() / "site"; }

  Site site(const std::string& version = "1.0.0") const {
    Site s;
    s.base = "https://127.0.0.1:" + std::to_string(port_);
    s.version = version;
    return s;
  }

  // Publishes `installer` as release `version` and returns its record entry's checksum.
  std::string publish(const std::string& version, const std::string& installer,
                      const Json& improvements = nullptr) {
    // The installer is written before the record that names it, so a reader of the record finds
    // the file already there.
    write("releases/Lorvane-Setup-" + version + "-linux-x64.run", installer);
    std::string sum = sha256Hex(installer);
    Json record = {{"version", version},
                   {"installers", {{"linux-x64", {{"size", installer.size()}, {"sha256", sum}}}}}};
    // A null argument leaves the member out altogether instead of writing a JSON null.
    if (!improvements.is_null()) record["improvements"] = improvements;
    write("latest-release.json", record.dump());
    return sum;
  }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the data
  // is flushed before the call returns.
  void write(const std::string& rel, const std::string& data) const {
    std::ofstream(root() / rel, std::ios::binary | std::ios::trunc) << data;
  }

  void rules(const Json& r) const { write("rules.json", r.dump()); }

  // Paths requested so far, in order.
  std::vector<std::string> requests() const {
    // The log holds one JSON object per line. If the file does not exist yet, the first getline
    // fails and the list is empty.
    std::vector<std::string> out;
    std::ifstream in(root() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line)["path"]);
    return out;
  }
  std::string lastUserAgent() const {
    std::ifstream in(root() / "requests.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.empty() ? "" : Json::parse(last)["user_agent"].get<std::string>();
  }

 private:
  // Declared before child_ so that it is destroyed after it: the folder outlives the Child object
  // that was started on it.
  lorvane::test::TempDir tmp_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Installer-like bytes of a given length that are not all alike.
inline std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  // The cast keeps the low eight bits of the shifted product: index 0 gives 0, and index 1 gives
  // 324027, stored as byte 187. The same length always yields the same bytes, and so the same
  // checksum.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

}  // namespace lorvane::update::test
