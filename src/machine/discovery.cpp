/*
 * Finds LM Studio servers on this machine and its private networks, and reports on the one
 * configured connection. discover expands the machine's own addresses into host lists, pairs them
 * with the ports and lets worker threads call identify on each pair. The workers append to one
 * vector under a mutex, and it is filtered and sorted only after they have all been joined.
 * connection makes a single identify call for the configured URL and adds a summary of the file
 * probe.
 */
#include "machine/discovery.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "machine/host.h"
#include "machine/target.h"
#include "support/text.h"

namespace lorvane::machine {

namespace {

using namespace std::chrono_literals;

// LM Studio's listing of a few hundred models is well under a megabyte; 32 MiB bounds what a
// stranger's server on the network can make us hold.
constexpr uint64_t kMaxListing = 32ull << 20;
// Enough to cover one /24 per round of connection attempts without flooding the system.
constexpr size_t kWorkers = 128;
// Used when the settings name no discovery port and when the configured URL has none.
constexpr int kDefaultPort = 1234;
constexpr const char* kNoServer = "No LM Studio server answered";

bool isPrivate(uint32_t a) {  // host byte order
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

std::string ipv4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// Gives the numeric text of an address so that it can be compared with a host string; other
// address families give "".
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    return inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf) ? buf : "";
  if (sa->sa_family == AF_INET6)
    return inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf) ? buf : "";
  return "";
}

// One listing, decoded; none when it does not count (see identify).
std::optional<Server> listing(const std::string& base, const std::string& api) {
  http::Request req;
  req.url = base + "/api/" + api + "/models";
  auto res = http::fetch(req, identifyOptions());
  if (!res || res->status != 200) return std::nullopt;
  auto body = parseJson(res->body);
  if (!body || !body->is_object()) return std::nullopt;
  // The two API versions use different shapes: v1 lists under `models`, anything else under
  // `data`.
  const Json& list = member(*body, api == "v1" ? "models" : "data");
  if (!list.is_array()) return std::nullopt;
  Server s;
  s.url = base;
  s.api = api;
  s.modelCount = static_cast<int64_t>(list.size());
  for (const Json& entry : list) {
    // Both ways of marking a loaded model are tried on each entry: a non-empty `loaded_instances`
    // list, named by `key`, or else a `state` of "loaded", named by `id`.
    const Json& instances = member(entry, "loaded_instances");
    if (instances.is_array() && !instances.empty()) s.loaded.push_back(textAt(entry, "key"));
    else if (textAt(entry, "state") == "loaded") s.loaded.push_back(textAt(entry, "id"));
  }
  return s;
}

// True when any address of `name` equals `host` as text, so `host` must be a numeric address in
// the form inet_ntop writes.
bool resolvesTo(const std::string& name, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would return each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  for (addrinfo* a = found; a; a = a->ai_next)
    if (addressText(a->ai_addr) == host) return true;
  return false;
}

struct Endpoint {
  std::string host;
  int port;
};

}  // namespace

http::Options identifyOptions() {
  http::Options o;
  o.connectTimeout = 400ms;
  o.timeout = 3s;
  o.maxBody = kMaxListing;
  o.proxy = http::Proxy::kNone;
  return o;
}

Json serverJson(const Server& s, bool found) {
  Json out = {{"url", s.url}, {"model_count", s.modelCount}, {"loaded", s.loaded}, {"api", s.api}};
  // The remaining fields are filled in by discover's workers only, so a server that came straight
  // from identify stops here.
  if (!found) return out;
  out["local"] = s.local;
  out["host"] = s.host;
  out["port"] = s.port;
  out["ssh_host"] = s.sshHost;
  if (s.name) out["name"] = *s.name;
  return out;
}

// Tries v1 first and asks for v0 only when the v1 listing does not count.
std::optional<Server> identify(const std::string& base) {
  for (const char* api : {"v1", "v0"})
    if (auto s = listing(base, api)) return s;
  return std::nullopt;
}

// Splits on commas and white space: "1234, 8080" gives both ports in that order, and blank text
// gives the default. One bad piece fails the whole value, and repeated ports are kept.
Result<std::vector<int>> discoveryPorts(const Json& value) {
  std::string text = lorvane::text(value);
  std::replace(text.begin(), text.end(), ',', ' ');
  std::vector<int> ports;
  size_t i = 0;
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    std::string piece = text.substr(i, end - i);
    i = end;
    long port = 0;
    for (char ch : piece) {
      if (ch < '0' || ch > '9') return fail("invalid discovery port");
      // The cap keeps a long digit run from overflowing; it stays at 100000, which the range check
      // below refuses.
      port = std::min(port * 10 + (ch - '0'), 100000L);
    }
    if (port < 1 || port > 65535) return fail("invalid discovery port");
    ports.push_back(static_cast<int>(port));
  }
  if (ports.empty()) ports.push_back(kDefaultPort);
  return ports;
}

std::vector<std::string> ownAddresses() {
  std::vector<std::string> own = {"127.0.0.1"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return own;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Interfaces without an address are listed with a null pointer.
    if (!i->ifa_addr) continue;
    in_addr v4{};
    if (i->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      // In a mapped address (::ffff:a.b.c.d) the last four of the sixteen bytes are the IPv4
      // address, already in network order.
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    // isPrivate expects host byte order, hence ntohl. Dropping other addresses here is what keeps
    // the scan off public networks.
    if (!isPrivate(ntohl(v4.s_addr))) continue;
    std::string text = ipv4Text(v4);
    if (std::find(own.begin(), own.end(), text) == own.end()) own.push_back(text);
  }
  return own;
}

std::vector<std::string> hostsToScan(const std::vector<std::string>& own) {
  std::vector<std::string> hosts = {"127.0.0.1"};
  std::set<std::string> networks;
  for (const std::string& a : own) {
    if (a == "127.0.0.1") continue;
    std::string prefix = a.substr(0, a.rfind('.') + 1);
    if (!networks.insert(prefix).second) continue;
    for (int i = 1; i <= 254; ++i) hosts.push_back(prefix + std::to_string(i));
  }
  return hosts;
}

std::optional<std::string> reverseName(const std::string& host) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  char name[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the call fail when there is no name; otherwise it would return the address
  // itself as text.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
    return std::nullopt;
  std::string out = name;
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

// Picks the first name that resolves back to `host`: the configured SSH target without its user,
// then the short name under .local, then the full name. "Studio.lan" gives "studio.local" and then
// "Studio.lan". If none fits, the address itself is returned.
std::string sshHostFor(const std::string& host, const std::optional<std::string>& name,
                       const std::string& sshTarget) {
  std::vector<std::string> candidates;
  auto at = sshTarget.rfind('@');
  candidates.push_back(at == std::string::npos ? sshTarget : sshTarget.substr(at + 1));
  if (name) {
    candidates.push_back(lowerAscii(name->substr(0, name->find('.'))) + ".local");
    candidates.push_back(*name);
  }
  for (const std::string& c : candidates)
    if (!c.empty() && resolvesTo(c, host)) return c;
  return host;
}

Result<Json> discover(const Json& settings) {
  auto ports = discoveryPorts(member(settings, "discovery_ports"));
  if (!ports) return std::unexpected(ports.error());
  const std::vector<std::string> own = ownAddresses();
  const std::vector<std::string> hosts = hostsToScan(own);
  const std::string sshTarget = setting(settings, "ssh_target");

  std::vector<Endpoint> endpoints;
  endpoints.reserve(hosts.size() * ports->size());
  for (const std::string& h : hosts)
    for (int p : *ports) endpoints.push_back({h, p});

  // The queue: each worker takes the next endpoint until none is left.
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<Server> found;  // guarded by mu
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < endpoints.size();) {
      // Read without a lock: the list no longer changes once the workers start, and fetch_add
      // gives each index to one worker only.
      const Endpoint& e = endpoints[i];
      auto s = identify("http://" + e.host + ":" + std::to_string(e.port));
      if (!s) continue;
      s->local = std::find(own.begin(), own.end(), e.host) != own.end();
      s->host = e.host;
      s->port = e.port;
      s->name = reverseName(e.host);
      s->sshHost = s->local ? e.host : sshHostFor(e.host, s->name, sshTarget);
      // Taken only after the name lookups, so that a slow lookup in one worker does not hold up
      // the others.
      std::lock_guard g(mu);
      found.push_back(std::move(*s));
    }
  };
  {
    // The threads join when this vector is destroyed at the end of the block. Without the block,
    // `found` would be read below while workers still write to it.
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < std::min(kWorkers, endpoints.size()); ++i) workers.emplace_back(work);
  }

  std::set<int> loopbackPorts;
  for (const Server& s : found)
    if (s.host == "127.0.0.1") loopbackPorts.insert(s.port);
  // A server listening on all interfaces answers on loopback and on the machine's own network
  // address; only the loopback entry is kept. One bound to the network address alone stays, as its
  // port is not in the set.
  std::erase_if(found, [&](const Server& s) {
    return s.local && s.host != "127.0.0.1" && loopbackPorts.contains(s.port);
  });
  std::stable_sort(found.begin(), found.end(), [](const Server& a, const Server& b) {
    if (a.local != b.local) return a.local;
    return a.host < b.host;
  });

  Json list = Json::array();
  for (const Server& s : found) list.push_back(serverJson(s, true));
  return Json{{"found", std::move(list)}, {"ports", *ports}, {"scanned_hosts", hosts.size()}};
}

std::optional<std::string> connectionBase(const Json& lmstudioUrl) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, lorvane::text(lmstudioUrl).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out = value;
    // libcurl allocates the returned string, so it is copied first and then released with
    // curl_free.
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);  // an IPv6 host comes in square brackets
  if (!scheme || !host || host->empty()) return std::nullopt;
  auto port = part(CURLUPART_PORT);
  return *scheme + "://" + *host + ":" + (port ? *port : std::to_string(kDefaultPort));
}

// The two parts are independent: a failed probe leaves the HTTP result in place and the other way
// round. An unusable URL reads the same as a server that did not answer.
Json connection(const Json& settings) {
  Json httpPart = {{"error", kNoServer}};
  if (auto base = connectionBase(member(settings, "lmstudio_url")))
    if (auto s = identify(*base)) httpPart = serverJson(*s, false);

  Json files;
  auto envelope = probe(settings);
  if (!envelope) {
    files = {{"error", envelope.error().message}};
  } else {
    files = std::move(*envelope);
    const Json& configs = member(files, "configs");
    // Must be counted before the loop below erases `configs` with the other bulky parts.
    files["config_count"] = configs.is_object() ? configs.size() : 0;
    for (const char* key : {"configs", "models", "lms_ls", "hub"}) files.erase(key);
  }
  return {{"http", std::move(httpPart)}, {"files", std::move(files)}};
}

}  // namespace lorvane::machine
