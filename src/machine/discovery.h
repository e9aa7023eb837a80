// Finding LM Studio servers on this computer and the local IPv4 networks, and the connection
// test of the configured server and file access. Neither changes anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/http.h"
#include "support/json.h"
#include "support/result.h"

namespace lorvane::machine {

// The identify client: 400 ms to connect, 3 s for the whole request, never a proxy, a new
// connection per request, redirects returned (and so refused by the status check), at most
// 32 MiB of body.
http::Options identifyOptions();

// A server that answered one of LM Studio's model listings.
struct Server {
  std::string url;  // base URL, no trailing "/"
  int64_t modelCount = 0;
  std::vector<std::string> loaded;  // keys (v1) or ids (v0) of loaded models
  std::string api;                  // "v1" or "v0"
  // Filled by discovery only:
  bool local = false;  // 127.0.0.1 or one of this computer's own private addresses
  std::string host;    // IPv4 address text
  int port = 0;
  std::string sshHost;              // best name for SSH; the address when no name fits
  std::optional<std::string> name;  // first reverse name, without a trailing "."
};

// {url, model_count, loaded, api}, plus {local, host, port, ssh_host, name?} when `found`.
Json serverJson(const Server& server, bool found);

// Asks `base` + "/api/v1/models", then "/api/v0/models", with the identify client. The first
// that answers 200 with a JSON object holding an array (`models` for v1, `data` for v0) gives
// the server; none when neither does.
std::optional<Server> identify(const std::string& base);

// The ports of the `discovery_ports` setting: "," counts as white space, every piece a decimal
// number 1 to 65535 in the order written; none at all gives {1234}. A non-text value counts as
// empty. Fails with "invalid discovery port".
Result<std::vector<int>> discoveryPorts(const Json& value);

// 127.0.0.1, then every private IPv4 address (10/8, 172.16/12, 192.168/16, also in IPv4-mapped
// IPv6 form) of this computer's interfaces, each once.
std::vector<std::string> ownAddresses();

// 127.0.0.1, then a.b.c.1 to a.b.c.254 for each own address a.b.c.d, each /24 once whatever the
// interfaces' masks.
std::vector<std::string> hostsToScan(const std::vector<std::string>& own);

// The name rules for a server found at `host` (not local): candidates in order are the host
// part of `sshTarget` (after its last "@"), the lower-cased first label of `name` + ".local",
// then `name`; the first that resolves forward to `host` wins. Look-ups go to the system
// resolver; failures count as no match. Returns `host` when nothing matches.
std::string sshHostFor(const std::string& host, const std::optional<std::string>& name,
                       const std::string& sshTarget);

// Reverse look-up through the system resolver: the first name without one trailing ".", or
// none.
std::optional<std::string> reverseName(const std::string& host);

// Sweeps every host of hostsToScan(ownAddresses()) on every port of `discovery_ports` with 128
// worker threads, which end before it returns. Reply {found, ports, scanned_hosts}: local
// servers first, then by host text; a server answering on 127.0.0.1 is not listed again under
// this computer's LAN address on the same port. Fails only with "invalid discovery port",
// before anything is sent. The caller holds the application's lock.
Result<Json> discover(const Json& settings);

// The connection test: {http: server or {error}, files: probe summary or {error}}. The server
// is identified at the scheme, host and port of `lmstudio_url` (port 1234 when it has none;
// any path left out). The files part is the probe envelope with `config_count` added and
// `configs`, `models`, `lms_ls` and `hub` removed. Never fails as a whole.
Json connection(const Json& settings);

// The base URL the connection test identifies for `lmstudio_url`: scheme "://" host ":" port;
// none when the text does not parse as a URL.
std::optional<std::string> connectionBase(const Json& lmstudioUrl);

}  // namespace lorvane::machine
