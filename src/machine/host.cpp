#include "machine/host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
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

bool pathExists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string processorName() {
  utsname u{};
  if (::uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "aarch64" || m == "arm64") return "arm64";
  return "amd64";
}

// Physical memory from the kernel's own accounting.
double totalMemory() {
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
  if (key.empty() || key.front() == '/' || key.back() == '/') return false;
  if (key.find('\\') != std::string::npos || key.find(':') != std::string::npos) return false;
  if (key.find('\0') != std::string::npos) return false;
  if (key.size() < 5 || key.compare(key.size() - 5, 5, ".json") != 0) return false;
  std::stringstream parts(key);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

Result<Json> nativeProbe() {
  fs::path home = homeDir();
  fs::path downloads = home / "models";
  if (auto s = readMap(home / "settings.json"); s) {
    std::string folder = textAt(*s, "downloadsFolder");
    if (!folder.empty()) downloads = expandHome(folder);
  }
  Json models = Json::array();
  std::vector<std::string> scanned;
  for (const fs::path& root : {downloads, home / "models", home / ".internal" / "bundled-models"}) {
    if (std::find(scanned.begin(), scanned.end(), root.string()) != scanned.end()) continue;
    scanned.push_back(root.string());
    for (auto& m : library::scanModels(root)) models.push_back(std::move(m));
  }
  Json lsList;
  if (auto listed = parseJson(command({lms(), "ls", "--json"}, std::chrono::seconds(60)));
      listed && listed->is_array())
    lsList = std::move(*listed);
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
      {"configs", std::move(*cfg)},
  };
}

Result<Json> nativeConfigs() {
  fs::path dir = configDir();
  Json out = Json::object();
  std::error_code ec;
  // A linked config folder would let writes land outside the LM Studio home.
  if (fs::is_symlink(dir, ec)) return fail("linked config path refused: " + dir.string());
  if (!fs::is_directory(dir, ec)) return out;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return fail(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path& p = it->path();
    if (it->is_symlink(ec)) return fail("linked config path refused: " + p.string());
    if (it->is_directory(ec)) continue;
    // The name's own ending: path::extension() gives nothing for a file named ".json".
    if (!p.filename().string().ends_with(".json")) continue;
    // Opening a FIFO would wait for a writer forever, with the application's lock held.
    if (!it->is_regular_file(ec)) return fail("read " + p.string() + ": not a regular file");
    auto text = readFile(p);
    if (!text) return std::unexpected(text.error());
    out[fs::relative(p, dir).generic_string()] = std::move(*text);
  }
  if (ec) return fail(ec.message());
  return out;
}

Result<Json> nativeWrite(const Json& files) {
  fs::path home = homeDir();
  for (auto it = files.begin(); it != files.end(); ++it) {
    fs::path p = home;
    std::vector<std::string> steps = {".internal", "user-concrete-model-default-config"};
    std::stringstream parts(it.key());
    for (std::string part; std::getline(parts, part, '/');) steps.push_back(part);
    for (const auto& step : steps) {
      p /= step;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) break;
        return fail("lstat " + p.string() + ": " + std::strerror(errno));
      }
      if (S_ISLNK(st.st_mode)) return fail("linked config path refused: " + p.string());
    }
  }
  fs::path dir = configDir();
  for (auto it = files.begin(); it != files.end(); ++it) {
    fs::path file = dir / it.key();
    if (it.value().is_null()) {
      if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return fail("remove " + file.string() + ": " + std::strerror(errno));
      continue;
    }
    if (auto w = atomicWrite(file, it.value().get<std::string>()); !w) return std::unexpected(w.error());
  }
  return nativeConfigs();
}

}  // namespace

fs::path homeDir() {
  if (const char* env = std::getenv("LMSTUDIO_HOME"); env && *env) return expandHome(env);
  fs::path home = homeFolder();
  if (pathExists(home / ".lmstudio")) return home / ".lmstudio";
  if (pathExists(home / ".cache" / "lm-studio")) return home / ".cache" / "lm-studio";
  return home / ".lmstudio";
}

fs::path configDir() { return homeDir() / ".internal" / "user-concrete-model-default-config"; }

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
  for (std::string piece; out >> piece;) vram += num(Json(piece)) * 1048576;
  if (vram > 0) m["vram_bytes"] = vram;
  return m;
}

Result<Json> probe(const Json& settings) {
  if (setting(settings, "access") == "ssh") return remote(settings, "probe");
  return nativeProbe();
}

Result<Json> configs(const Json& settings) {
  if (setting(settings, "access") == "ssh") return remote(settings, "configs");
  return nativeConfigs();
}

std::string configWriteProblem(const std::string& rel, const Json& value) {
  if (!safeConfigKey(rel)) return "unsafe config path: " + rel;
  if (value.is_null()) return {};
  if (!value.is_string() || !Json::accept(value.get_ref<const std::string&>())) return "invalid JSON in " + rel;
  return {};
}

Result<Json> writeConfigs(const Json& settings, const Json& files) {
  if (!files.is_object()) return fail("invalid fields");
  for (auto it = files.begin(); it != files.end(); ++it)
    if (std::string problem = configWriteProblem(it.key(), it.value()); !problem.empty()) return fail(problem);
  if (setting(settings, "access") == "ssh") {
    auto reply = remote(settings, "write", Json{{"files", files}});
    if (!reply) return reply;
    return reply->contains("configs") ? (*reply)["configs"] : Json::object();
  }
  return nativeWrite(files);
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
    double factor = 0;
    for (const auto& [name, f] : units)
      if (w.back() == name) factor = f;
    value = num(Json(w[w.size() - 2])) * factor;
  }
  return value;
}

std::optional<Estimate> estimateFrom(double a, double b) {
  if (a <= 0) return std::nullopt;
  double perToken = (b - a) / 122880;
  if (perToken <= 0 || a <= 8192 * perToken) return std::nullopt;
  return Estimate{perToken, a - 8192 * perToken};
}

std::optional<Estimate> estimate(const Json& settings, const std::string& modelKey) {
  if (modelKey.empty() || modelKey[0] == '-') return std::nullopt;
  Json totals = Json::object();
  if (setting(settings, "access") == "ssh") {
    auto reply = remote(settings, "estimate", Json{{"model_key", modelKey}, {"contexts", {8192, 131072}}});
    if (!reply || !reply->is_object()) return std::nullopt;
    totals = *reply;
  } else {
    for (const char* ctx : {"8192", "131072"}) {
      ProcessOptions o;
      o.timeout = std::chrono::seconds(120);
      o.mergeOutput = true;
      auto r = runProcess({lms(), "load", modelKey, "--estimate-only", "-y", "-c", ctx}, o);
      totals[ctx] = estimatedTotal(r.out);
    }
  }
  auto at = [&](const char* k) { return totals.contains(k) ? num(totals[k]) : 0.0; };
  return estimateFrom(at("8192"), at("131072"));
}

}  // namespace lorvane::machine
