/*
 * Reads facts, models and config files from the computer running LM Studio, writes config files
 * and collects memory estimates. Each operation splits on the decoded target: an SSH target goes
 * through `remote` to the host agent, anything else runs the native code in the unnamed namespace.
 * Config writes go through a check pass, then a write pass that records the old state of each file
 * so that a failure can be rolled back, then a fresh read. `homeDir` is the root of the native
 * paths and is worked out again at each call, so nothing here caches it. Estimates run `lms` on a
 * few threads that share one job list and an atomic counter.
 */
#include "machine/host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "library/scan.h"
#include "machine/target.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

namespace lorvane::machine {

namespace fs = std::filesystem;

namespace {

constexpr size_t kEstimateProcesses = 4;  // `lms` runs at once

// Uses lstat, so a symbolic link counts as existing even when what it points to is gone.
bool pathExists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string hostName() {
  // Zero-filled and passed one byte short, so the text stays terminated even if gethostname cuts a
  // long name without ending it.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Maps the kernel's machine name to two values: 64-bit ARM under either spelling gives "arm64",
// and everything else, a failed uname included, gives "amd64".
std::string processorName() {
  utsname u{};
  if (::uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "aarch64" || m == "arm64") return "arm64";
  return "amd64";
}

// Physical memory from the kernel's own accounting.
double totalMemory() {
  // Lines are read as name, number, unit. MemTotal is the first line on Linux, so the loop
  // normally ends at once; its kB are units of 1024 bytes, so 16384000 kB gives 16777216000. An
  // unreadable file gives 0.
  std::ifstream in("/proc/meminfo");
  std::string key;
  double kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit)
    if (key == "MemTotal:") return kb * 1024;
  return 0;
}

// An element of a config key: not empty, ".", "..", and no separator or drive characters.
bool safeConfigKey(const std::string& key) {
  // A leading "/" has to go because joining an absolute path with fs::path's "/" operator discards
  // the folder on its left, and the file would land outside the config folder.
  if (key.empty() || key.front() == '/' || key.back() == '/') return false;
  if (key.find('\\') != std::string::npos || key.find(':') != std::string::npos) return false;
  // System calls take the path as a C string, so a NUL inside the key would cut it short and name
  // a different file from the one checked.
  if (key.find('\0') != std::string::npos) return false;
  // The ending is compared by length, so a file named just ".json" passes, matching the name test
  // `nativeConfigs` applies when it lists files.
  if (key.size() < 5 || key.compare(key.size() - 5, 5, ".json") != 0) return false;
  std::stringstream parts(key);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// Gathers the envelope natively. An unreadable settings.json or a failed `lms ls` leaves a default
// or a null in its place, while an error from the config files fails the whole probe.
Result<Json> nativeProbe() {
  fs::path home = homeDir();
  fs::path downloads = home / "models";
  if (auto s = readMap(home / "settings.json"); s) {
    std::string folder = textAt(*s, "downloadsFolder");
    if (!folder.empty()) downloads = expandHome(folder);
  }
  // LM Studio's command-line tool takes a while to start: it lists the library while the
  // headers are read.
  auto listing = std::async(std::launch::async,
                            [] { return command({lms(), "ls", "--json"}, std::chrono::seconds(60)); });
  Json models = Json::array();
  std::vector<std::string> scanned;
  // The same root often appears twice, since `downloads` starts out as the "models" folder of the
  // home. Roots are compared as path text, and a repeated one is skipped so its models are not
  // listed twice.
  for (const fs::path& root : {downloads, home / "models", home / ".internal" / "bundled-models"}) {
    if (std::find(scanned.begin(), scanned.end(), root.string()) != scanned.end()) continue;
    scanned.push_back(root.string());
    for (auto& m : library::scanModels(root)) models.push_back(std::move(m));
  }
  Json lsList;
  // Waits for the `lms ls` started above. Output that is not a JSON array leaves `lms_ls` null,
  // which stays distinct from an empty listing.
  if (auto listed = parseJson(listing.get()); listed && listed->is_array()) lsList = std::move(*listed);
  auto cfg = configs(Json{{"access", "local"}});
  if (!cfg) return cfg;
  return Json{
      {"os", "linux"},
      {"machine", processorName()},
      {"hostname", hostName()},
      {"python", "native"},
      {"lmstudio_home", home.string()},
      {"home_exists", pathExists(home)},
      {"downloads_folder", downloads.string()},
      {"downloads_mounted", pathExists(downloads)},
      {"memory", memory()},
      {"models", std::move(models)},
      {"hub", library::hubMap(home)},
      {"lms_ls", std::move(lsList)},
      {"lms_program", lmsProgram()},
      {"configs", std::move(*cfg)},
  };
}

// One config file is a few kilobytes; past this it is no config of LM Studio's, and a scan
// would hold it several times over (map, snapshot, reply).
constexpr size_t kMaxConfigBytes = 16 << 20;

// The elements from the LM Studio home down to a config file: ".internal", the config folder,
// then each element of `rel`. Writes and reads examine the same walk, so a link anywhere on it
// is refused by both.
std::vector<fs::path> configWalk(const fs::path& home, const std::string& rel) {
  // `p /=` extends the path and hands it back, so each push stores a copy of the path so far. For
  // "a/b.json" the walk has four entries: ".internal", the config folder, its "a", and "a/b.json"
  // last.
  std::vector<fs::path> walk;
  fs::path p = home / ".internal";
  walk.push_back(p);
  walk.push_back(p /= "user-concrete-model-default-config");
  std::stringstream parts(rel);
  for (std::string part; std::getline(parts, part, '/');) walk.push_back(p /= part);
  return walk;
}

// Why writing `value` to `rel` under `home` would be refused natively; empty when it would not.
// The walk stops at the first element that does not exist: folders are made as needed.
std::string nativeRefusal(const fs::path& home, const std::string& rel, const Json& value) {
  if (std::string problem = configWriteProblem(rel, value); !problem.empty()) return problem;
  auto walk = configWalk(home, rel);
  for (size_t i = 0; i < walk.size(); ++i) {
    const fs::path& p = walk[i];
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      // Nothing can exist below a missing element, so there is nothing further down to refuse.
      if (errno == ENOENT) return {};
      return "lstat " + p.string() + ": " + std::strerror(errno);
    }
    // Tested before the kind checks, because lstat reports the link itself and it would otherwise
    // be refused as "not a folder" or "not a regular file".
    if (S_ISLNK(st.st_mode)) return "linked config path refused: " + p.string();
    // The last element is the config file itself; those before it have to be folders.
    bool file = i + 1 == walk.size();
    if (file && !S_ISREG(st.st_mode)) return "not a regular file: " + p.string();
    if (!file && !S_ISDIR(st.st_mode)) return "not a folder: " + p.string();
  }
  return {};
}

// Builds the map of relative path to file text, with "/" between folders, the same key form that
// writes take. A missing config folder is an empty map, not an error; one link or unreadable
// config file fails the whole read.
Result<Json> nativeConfigs() {
  fs::path dir = configDir();
  Json out = Json::object();
  std::error_code ec;
  // A linked ".internal" or config folder would let reads and writes land outside the home.
  for (const fs::path& p : {homeDir() / ".internal", dir})
    if (fs::is_symlink(p, ec)) return fail("linked config path refused: " + p.string());
  if (!fs::is_directory(dir, ec)) return out;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return fail(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path& p = it->path();
    // Has to come before is_directory, which follows links and would skip a link to a folder
    // silently. It also precedes the name test, so a link is refused whatever its name.
    if (it->is_symlink(ec)) return fail("linked config path refused: " + p.string());
    if (it->is_directory(ec)) continue;
    // The name's own ending: path::extension() gives nothing for a file named ".json".
    if (!p.filename().string().ends_with(".json")) continue;
    // Opening a FIFO would wait for a writer forever, with the application's lock held.
    if (!it->is_regular_file(ec)) return fail("read " + p.string() + ": not a regular file");
    auto text = readFile(p, kMaxConfigBytes);
    if (!text) return std::unexpected(text.error());
    out[fs::relative(p, dir).generic_string()] = std::move(*text);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this line a partial map would pass as complete.
  if (ec) return fail(ec.message());
  return out;
}

// A file as it was before a write touched it, to put it back.
struct Saved {
  fs::path file;
  std::optional<std::string> bytes;  // nothing: the file did not exist
  mode_t mode = 0644;
};

// A missing file is a valid result with no bytes, which `putBack` takes as an order to remove
// whatever was created there. Other lstat errors fail, since the old state would be unknown.
Result<Saved> saveFile(const fs::path& file) {
  Saved s{file, std::nullopt};
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return s;
    return fail("lstat " + file.string() + ": " + std::strerror(errno));
  }
  auto bytes = readFile(file, kMaxConfigBytes);
  if (!bytes) return std::unexpected(bytes.error());
  s.bytes = std::move(*bytes);
  // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the
  // file type bits.
  s.mode = st.st_mode & 07777;
  return s;
}

// Restores the old bytes and mode, or removes a file that did not exist before. A file already
// gone counts as removed.
Status putBack(const Saved& s) {
  if (s.bytes) return atomicWrite(s.file, *s.bytes, s.mode);
  if (::unlink(s.file.c_str()) != 0 && errno != ENOENT)
    return fail("remove " + s.file.string() + ": " + std::strerror(errno));
  return {};
}

// Works in two passes: all entries are checked before the first file changes, so a refusal leaves
// the folder untouched. In the second pass each file is saved, then changed, then recorded.
Result<Json> nativeWrite(const Json& files) {
  fs::path home = homeDir();
  for (auto it = files.begin(); it != files.end(); ++it)
    if (std::string why = nativeRefusal(home, it.key(), it.value()); !why.empty()) return fail(why);
  fs::path dir = configDir();
  std::vector<Saved> done;  // in write order, put back in reverse on a failure
  auto undo = [&](std::string error) -> Result<Json> {
    // Goes on after a failed restore and appends its reason to the error, so one bad file does not
    // keep the others from being put back. If the third file fails, the second is restored, then
    // the first.
    for (auto s = done.rbegin(); s != done.rend(); ++s)
      if (auto p = putBack(*s); !p) error += "; could not put back " + s->file.string() + ": " + p.error().message;
    return fail(error);
  };
  for (auto it = files.begin(); it != files.end(); ++it) {
    fs::path file = dir / it.key();
    auto saved = saveFile(file);
    if (!saved) return undo(saved.error().message);
    if (it.value().is_null()) {
      // Deleting a config that is already absent counts as done.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return undo("remove " + file.string() + ": " + std::strerror(errno));
    } else if (auto w = atomicWrite(file, it.value().get<std::string>()); !w) {
      return undo(w.error().message);
    }
    // Recorded after the change succeeded, so `undo` handles completed changes and not the entry
    // that failed.
    done.push_back(std::move(*saved));
  }
  return nativeConfigs();
}

}  // namespace

fs::path homeDir() {
  // Taken even when the folder does not exist; an empty variable counts as unset.
  if (const char* env = std::getenv("LMSTUDIO_HOME"); env && *env) return expandHome(env);
  fs::path home = homeFolder();
  if (pathExists(home / ".lmstudio")) return home / ".lmstudio";
  if (pathExists(home / ".cache" / "lm-studio")) return home / ".cache" / "lm-studio";
  return home / ".lmstudio";
}

fs::path configDir() { return homeDir() / ".internal" / "user-concrete-model-default-config"; }

// The result holds a "/" when the home's own copy is used and is the bare name otherwise;
// `lmsProgram` relies on that difference.
std::string lms() {
  fs::path local = homeDir() / "bin" / "lms";
  std::error_code ec;
  if (fs::is_regular_file(local, ec)) return local.string();
  return "lms";
}

std::string command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProcessOptions o;
  o.timeout = limit;
  return trim(runProcess(argv, o).out);
}

Json memory() {
  Json m{{"unified", false}, {"total_bytes", totalMemory()}};
  std::stringstream out(command({"nvidia-smi", "--query-gpu=memory.total", "--format=csv,noheader,nounits"},
                                std::chrono::seconds(10)));
  double vram = 0;
  // The query prints one figure in MiB per graphics card and the loop adds them up: 24576 and 8192
  // give 32768 MiB, or 34359738368 bytes. No output leaves the sum at 0 and the member out.
  for (std::string piece; out >> piece;) vram += num(Json(piece)) * 1048576;
  if (vram > 0) m["vram_bytes"] = vram;
  return m;
}

Result<Target> targetOf(const Json& settings) {
  // Returns before decoding, so bad SSH fields in the settings do not matter while access is
  // something else.
  if (setting(settings, "access") != "ssh") return Target{};
  return decodeTarget(settings);
}

Result<Json> probe(const Target& target) {
  if (target.ssh) return remote(target, "probe");
  return nativeProbe();
}

Result<Json> configs(const Target& target) {
  if (target.ssh) return remote(target, "configs");
  return nativeConfigs();
}

// The key is checked before the null test, so a deletion needs a valid path too. "a/../b.json" is
// refused as unsafe, and the text "{" under a good key as invalid JSON.
std::string configWriteProblem(const std::string& rel, const Json& value) {
  if (!safeConfigKey(rel)) return "unsafe config path: " + rel;
  if (value.is_null()) return {};
  if (!value.is_string() || !Json::accept(value.get_ref<const std::string&>())) return "invalid JSON in " + rel;
  return {};
}

Result<Json> writeRefusals(const Target& target, const Json& files) {
  if (!files.is_object()) return fail("invalid fields");
  Json refused = Json::object(), rest = Json::object();
  // Left empty for SSH, where a path on this computer says nothing about the far one; links and
  // file kinds there are for the agent to check.
  fs::path home = target.ssh ? fs::path() : homeDir();
  for (auto it = files.begin(); it != files.end(); ++it) {
    std::string why = target.ssh ? configWriteProblem(it.key(), it.value()) : nativeRefusal(home, it.key(), it.value());
    if (!why.empty()) refused[it.key()] = why;
    else rest[it.key()] = it.value();
  }
  // With nothing left to ask about, the SSH connection is spared.
  if (!target.ssh || rest.empty()) return refused;
  auto reply = remote(target, "write", Json{{"files", rest}, {"check", true}});
  if (!reply) return reply;
  const Json& far = member(*reply, "refused");
  if (far.is_object())
    for (auto it = far.begin(); it != far.end(); ++it)
      if (rest.contains(it.key())) refused[it.key()] = text(it.value()).empty() ? "refused" : text(it.value());
  return refused;
}

Result<Json> writeConfigs(const Target& target, const Json& files) {
  if (!files.is_object()) return fail("invalid fields");
  // Bad keys and values are caught here for both targets, before an SSH connection is opened.
  for (auto it = files.begin(); it != files.end(); ++it)
    if (std::string problem = configWriteProblem(it.key(), it.value()); !problem.empty()) return fail(problem);
  if (target.ssh) {
    auto reply = remote(target, "write", Json{{"files", files}});
    if (!reply) return reply;
    return reply->contains("configs") ? (*reply)["configs"] : Json::object();
  }
  return nativeWrite(files);
}

// The settings-map forms: the target decoded once, then the operation.
Result<Json> probe(const Json& settings) {
  auto t = targetOf(settings);
  return t ? probe(*t) : std::unexpected(t.error());
}

Result<Json> configs(const Json& settings) {
  auto t = targetOf(settings);
  return t ? configs(*t) : std::unexpected(t.error());
}

Result<Json> writeRefusals(const Json& settings, const Json& files) {
  auto t = targetOf(settings);
  return t ? writeRefusals(*t, files) : std::unexpected(t.error());
}

Result<Json> writeConfigs(const Json& settings, const Json& files) {
  auto t = targetOf(settings);
  return t ? writeConfigs(*t, files) : std::unexpected(t.error());
}

double estimatedTotal(const std::string& output) {
  static const std::pair<const char*, double> units[] = {
      {"B", 1}, {"Bytes", 1}, {"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12},
      {"KiB", 1024.0}, {"MiB", 1048576.0}, {"GiB", 1073741824.0}, {"TiB", 1099511627776.0}};
  double value = 0;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (!line.starts_with("Estimated Total Memory")) continue;
    std::replace(line.begin(), line.end(), ':', ' ');
    std::stringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 2) continue;
    // Stays 0 for an unknown unit, so such a line yields 0 and replaces the figure of an earlier
    // line.
    double factor = 0;
    for (const auto& [name, f] : units)
      if (w.back() == name) factor = f;
    value = num(Json(w[w.size() - 2])) * factor;
  }
  return value;
}

// Fits a straight line through the two totals; 122880 is 131072 - 8192. Totals of 5000000000 and
// 17288000000 give 100000 bytes per token and a base of 5000000000 - 819200000 = 4180800000. A
// missing total arrives as 0 and gives none, as does a line that does not rise or a base that is
// not above zero.
std::optional<Estimate> estimateFrom(double a, double b) {
  if (a <= 0) return std::nullopt;
  double perToken = (b - a) / 122880;
  if (perToken <= 0 || a <= 8192 * perToken) return std::nullopt;
  return Estimate{perToken, a - 8192 * perToken};
}

EstimateTotals estimateTotals(const Json& settings, const std::vector<std::string>& keys) {
  EstimateTotals out;
  std::vector<std::string> asked;
  // Keeps the first of repeated keys, in order. A key starting with "-" would be read by `lms` as
  // an option and not as a model.
  for (const auto& key : keys)
    if (!key.empty() && key[0] != '-' && std::find(asked.begin(), asked.end(), key) == asked.end())
      asked.push_back(key);
  if (asked.empty()) return out;
  // Drops zero, negative and non-finite totals, so an entry in the result is a usable figure.
  auto keep = [&](const std::string& key, const std::string& context, double total) {
    if (total > 0 && std::isfinite(total)) out[key][context] = total;
  };

  if (setting(settings, "access") == "ssh") {
    Json contexts = Json::array();
    // The contexts are sent as numbers, but the reply is looked up by their text form.
    for (const auto& c : kEstimateContexts) contexts.push_back(std::stoll(c));
    auto reply = remote(settings, "estimate", Json{{"model_keys", asked}, {"contexts", contexts}});
    if (!reply || !reply->is_object()) return out;
    for (const auto& key : asked)
      for (const auto& context : kEstimateContexts) keep(key, context, num(member(member(*reply, key), context)));
    return out;
  }

  // Each run starts LM Studio's command-line tool, a large part of a second or more: a few
  // at a time, not one after another.
  struct Job {
    std::string key, context;
    double total = 0;
  };
  std::vector<Job> jobs;
  for (const auto& key : asked)
    for (const auto& context : kEstimateContexts) jobs.push_back({key, context});
  const std::string program = lms();
  // Each worker takes the next index with one atomic step, so no job runs twice. The list is not
  // resized while they run and each job is written by one thread, so the jobs need no lock.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < jobs.size();) {
      ProcessOptions o;
      o.timeout = std::chrono::seconds(120);
      o.mergeOutput = true;
      jobs[i].total = estimatedTotal(
          runProcess({program, "load", jobs[i].key, "--estimate-only", "-y", "-c", jobs[i].context}, o).out);
    }
  };
  std::vector<std::thread> threads;
  // Starts no more threads than jobs: one key makes two jobs and two threads, three keys make six
  // jobs shared by four.
  for (size_t n = 0; n < std::min<size_t>(kEstimateProcesses, jobs.size()); ++n) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  // Runs after the joins, on one thread, because `keep` inserts into a map that has no lock.
  for (const Job& j : jobs) keep(j.key, j.context, j.total);
  return out;
}

std::optional<Estimate> estimate(const Json& settings, const std::string& modelKey) {
  EstimateTotals totals = estimateTotals(settings, {modelKey});
  // A missing figure reads as 0, which `estimateFrom` turns into no estimate at either context.
  auto at = [&](const std::string& context) {
    auto k = totals.find(modelKey);
    if (k == totals.end()) return 0.0;
    auto c = k->second.find(context);
    return c == k->second.end() ? 0.0 : c->second;
  };
  return estimateFrom(at("8192"), at("131072"));
}

Json lmsProgram() {
  std::string program = lms();
  std::string found;
  // A name with a "/" is used as a path; a bare name is searched for along PATH, first executable
  // match first.
  if (program.find('/') != std::string::npos) {
    found = program;
  } else if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      // An empty PATH entry means the current folder.
      fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate.string();
        break;
      }
    }
  }
  struct stat st;
  // Falls back to the name as `lms` gave it with time 0, so the reply has the same two members
  // either way.
  if (found.empty() || ::stat(found.c_str(), &st) != 0) return Json{{"path", program}, {"modified_ns", 0}};
  return Json{{"path", found},
              {"modified_ns", static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec}};
}

}  // namespace lorvane::machine
