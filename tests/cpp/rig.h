// Test rig helpers: fake commands placed first on PATH, and temporary LM Studio homes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/json.h"
#include "temp_dir.h"

namespace lorvane::test {

inline std::filesystem::path sourceDir() { return LORVANE_SOURCE_DIR; }

// Puts an executable named `name` that runs `script` (a Python file of tests/rig) first on
// PATH for the life of the object.
class FakeCommand {
 public:
  FakeCommand(const TempDir& tmp, const std::string& name, const std::string& script) : path_("PATH") {
    bin_ = tmp.path() / ("bin-" + name);
    std::filesystem::create_directories(bin_);
    std::ofstream(bin_ / name) << "#!/bin/sh\nexec python3 " << (sourceDir() / "tests" / "rig" / script).string()
                               << " \"$@\"\n";
    std::filesystem::permissions(bin_ / name, std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    path_.set(bin_.string() + ":" + (old ? old : ""));
  }
  const std::filesystem::path& bin() const { return bin_; }

 private:
  std::filesystem::path bin_;
  EnvVar path_;
};

// The fake ssh: answers with the steps of `script` (a JSON list), records each call.
class FakeSsh {
 public:
  explicit FakeSsh(const TempDir& tmp) : dir_(tmp.path() / "fake-ssh"), env_("FAKE_SSH_DIR"), cmd_(tmp, "ssh", "fake_ssh.py") {
    std::filesystem::create_directories(dir_);
    env_.set(dir_.string());
  }
  void script(const Json& steps) { std::ofstream(dir_ / "script.json") << steps.dump(); }
  Json calls() const {
    Json out = Json::array();
    std::ifstream in(dir_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // One agent reply between the markers.
  static std::string reply(const Json& envelope) {
    return "noise\n<<<LORVANE-JSON>>>" + envelope.dump() + "<<<END-LORVANE-JSON>>>\ntrailer";
  }

 private:
  std::filesystem::path dir_;
  EnvVar env_;
  FakeCommand cmd_;
};

}  // namespace lorvane::test
