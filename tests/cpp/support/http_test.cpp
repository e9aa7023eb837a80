/*
 * Runs the HTTP client against real servers on loopback, mostly a Python lab server that each test
 * starts for itself. A test builds a request with get, adjusts the options and passes both to
 * http::fetch, whose result is either a response or an error text. An answer such as 302 or 404 is
 * a response, while time-outs, oversized bodies and certificate trouble are errors. Time limits
 * are checked with bounds on the elapsed time. The proxy variables and the test certificate
 * authority are shared by the whole process, so the tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/http.h"
#include "support/json.h"
#include "support/process.h"
#include "temp_dir.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string rig(const std::string& name) { return std::string(LORVANE_SOURCE_DIR) + "/tests/rig/" + name; }

// tests/rig/identify_server.py in "lab" mode on loopback, ended with the test.
class Lab {
 public:
  explicit Lab(std::vector<std::string> extra = {}) {
    // Port 0 lets the system pick a free port, so servers running at the same time cannot collide;
    // the server's first line tells which port it got.
    std::vector<std::string> argv = {"python3", rig("identify_server.py"), "--quiet", "--listen", "127.0.0.1:0:lab"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto c = Child::spawn(argv, LORVANE_SOURCE_DIR);
    if (!c) throw std::runtime_error(c.error().message);
    child_ = std::move(*c);
    std::string line;
    pollfd p{child_->output(), POLLIN, 0};
    auto deadline = Clock::now() + 15s;
    char ch;
    // Reading one byte at a time stops right after the newline, and the 200 ms poll lets the loop
    // look at the deadline even when the server stays silent.
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      if (::poll(&p, 1, 200) > 0 && ::read(child_->output(), &ch, 1) == 1) line += ch;
    }
    std::istringstream words(line);
    std::string ready;
    words >> ready >> port_;
    // A line such as "READY 40123" passes; an empty or different one leaves no usable port and
    // throws, so no test goes on without a server.
    if (ready != "READY" || port_ <= 0) throw std::runtime_error("lab server did not start: " + line);
  }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

TEST(Http, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  Lab lab;
  http::Request r = get(lab.url("/echo?x=1"));
  r.method = "PUT";
  r.headers = {{"User-Agent", "Lorvane/1.0.0"}, {"X-Test", "a b"}};
  r.body = std::string(3000, 'b');
  auto res = http::fetch(r, {});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  // The server's header names are looked up in lower case in the response.
  EXPECT_EQ(res->headers["content-type"], "application/json; charset=utf-8");
  Json echo = Json::parse(res->body);
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["path"], "/echo?x=1");
  EXPECT_EQ(echo["headers"]["user-agent"], "Lorvane/1.0.0");
  EXPECT_EQ(echo["headers"]["x-test"], "a b");
  EXPECT_EQ(echo["body"], std::string(3000, 'b'));

  auto plain = http::fetch(get(lab.url("/echo")), {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(Json::parse(plain->body)["method"], "GET");
}

TEST(Http, RedirectIsReturnedNotFollowed) {
  Lab lab;
  auto res = http::fetch(get(lab.url("/redirect")), {});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers["location"], "/echo");
  EXPECT_EQ(res->body, "");
}

TEST(Http, BodyLimitHoldsWithAndWithoutAnnouncedLength) {
  Lab lab;
  // 256 * 1024 is 262144, the number used in the queries and in the error text below.
  const uint64_t limit = 256 * 1024;
  http::Options o;
  o.maxBody = limit;
  struct Case {
    const char* name;
    std::string query;
    bool ok;
  } cases[] = {
      {"exactly the limit", "n=262144", true},
      {"exactly the limit, chunked", "n=262144&chunked=1", true},
      {"one byte over", "n=262145", false},
      {"one byte over, chunked", "n=262145&chunked=1", false},
      // 8 MiB trickled over 2.5 s: the transfer must stop at the limit, not at the end.
      {"long trickle", "n=8388608&pause=0.02", false},
      {"long trickle, chunked", "n=8388608&chunked=1&pause=0.02", false},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    auto res = http::fetch(get(lab.url("/bytes?" + c.query)), o);
    // The trickled cases would need about 2.5 s to finish, so this bound shows that the transfer
    // was cut short.
    EXPECT_LT(Clock::now() - start, 1500ms) << c.name;
    if (c.ok) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().message;
      EXPECT_EQ(res->body.size(), limit) << c.name;
    } else {
      ASSERT_FALSE(res) << c.name;
      // The text is the same whether the size was announced up front or, with chunked encoding,
      // only became known as the bytes came in.
      EXPECT_EQ(res.error().message, "response body larger than 262144 bytes") << c.name;
    }
  }
}

TEST(Http, WholeRequestTimeOutCoversAServerThatNeverAnswers) {
  Lab lab;
  http::Options o;
  o.timeout = 300ms;
  auto start = Clock::now();
  auto res = http::fetch(get(lab.url("/hang")), o);
  auto took = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("timed out"), std::string::npos) << res.error().message;
  // The lower bound sits 10 ms under the time-out to allow for clock granularity; it shows that
  // the request really waited and did not fail early for another reason.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);
  // A body that keeps coming past the time-out ends the same way.
  auto slow = http::fetch(get(lab.url("/bytes?n=8388608&pause=0.05")), o);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message.find("timed out"), std::string::npos) << slow.error().message;
}

TEST(Http, ConnectTimeOutIsSeparateFromTheWholeRequest) {
  // A loopback listener whose accept queue is full drops further SYNs, so the next connection
  // attempt stays pending, as on a network where nothing answers.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system chooses one, and getsockname below reads it back into
  // a for the fillers and the request.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The smallest backlog, with nobody calling accept, lets the few filler connections use up the
  // queue.
  ASSERT_EQ(::listen(s, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that meets the full queue would otherwise hold up the test
    // itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  ::usleep(100000);
  http::Options o;
  o.connectTimeout = 400ms;
  o.timeout = 10s;
  auto start = Clock::now();
  auto res = http::fetch(get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"), o);
  auto took = Clock::now() - start;
  // Closed before the assertions, as a failed ASSERT leaves the test at once and would keep the
  // sockets open.
  for (int f : fillers) ::close(f);
  ::close(s);
  ASSERT_FALSE(res);
  EXPECT_GE(took, 390ms);
  // Ending between 390 ms and 2 s shows that the 400 ms connect limit stopped the attempt and not
  // the 10 s limit for the whole request.
  EXPECT_LT(took, 2s) << res.error().message;
}

TEST(Http, ProxyFromTheEnvironmentOnlyWhenAsked) {
  // Both are the same kind of server, so the path echoed back is what tells which of them was
  // asked and how.
  Lab target, proxy;
  test::EnvVar lower("http_proxy"), noProxy("no_proxy"), upperNo("NO_PROXY");
  lower.set(proxy.url(""));
  noProxy.unset();
  upperNo.unset();
  http::Options o;
  o.proxy = http::Proxy::kEnvironment;
  auto via = http::fetch(get(target.url("/echo")), o);
  ASSERT_TRUE(via) << via.error().message;
  // A proxy is asked for the absolute URL; the target itself sees only the path.
  EXPECT_EQ(Json::parse(via->body)["path"], target.url("/echo"));
  // http_proxy is still set here, so the plain path in the echo shows that kNone ignores it.
  o.proxy = http::Proxy::kNone;
  auto direct = http::fetch(get(target.url("/echo")), o);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(Json::parse(direct->body)["path"], "/echo");
}

TEST(Http, HttpsTrustsTheTestAuthorityOnlyThroughTheHook) {
  test::TempDir tmp;
  auto made = runProcess({"python3", rig("test_ca.py"), tmp.path().string(), "127.0.0.1"});
  ASSERT_TRUE(made.ok()) << made.err;
  std::string dir = tmp.path().string();
  Lab lab({"--tls", dir + "/server.pem", dir + "/server.key"});
  auto untrusted = http::fetch(get(lab.url("/echo", "https")), {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;
  http::setTestCaFile(dir + "/ca.pem");
  auto trusted = http::fetch(get(lab.url("/echo", "https")), {});
  // The hook outlives a single request, so it is cleared before the assertions; a failure here
  // then cannot change what later tests trust.
  http::setTestCaFile("");
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->status, 200);
}

TEST(Http, ProgressAndSinkSeeEveryChunk) {
  Lab lab;
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  std::string sunk;
  http::Options o;
  o.progress = [&](uint64_t got, uint64_t total) { seen.emplace_back(got, total); };
  o.sink = [&](long status, std::string_view chunk) {
    EXPECT_EQ(status, 200);
    sunk.append(chunk);
    return true;
  };
  auto res = http::fetch(get(lab.url("/bytes?n=300000")), o);
  ASSERT_TRUE(res) << res.error().message;
  // With a sink set, the bytes go only there and the body of the response stays empty.
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(sunk, std::string(300000, 'x'));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(uint64_t{300000}, uint64_t{300000}));
  // The counts must rise strictly, so a report without new bytes would fail.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);

  // A sink that refuses a non-200 answer stops the transfer and still learns the status.
  http::Options refuse;
  refuse.sink = [](long status, std::string_view) { return status == 200; };
  auto stopped = http::fetch(get(lab.url("/bytes?n=8388608&status=404&pause=0.02")), refuse);
  // Stopping by way of the sink is no error: the result holds a response with stopped set, and the
  // caller can read the status from it.
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->status, 404);
}

TEST(Http, RefusesOtherSchemesAndBadAddresses) {
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "http://[::1/", ""}) {
    auto res = http::fetch(get(url), {});
    EXPECT_FALSE(res) << url;
  }
  // Nothing is expected to listen on port 1, so the connection fails and only the presence of some
  // error text is checked.
  auto closed = http::fetch(get("http://127.0.0.1:1/"), {});
  ASSERT_FALSE(closed);
  EXPECT_FALSE(closed.error().message.empty());
}

}  // namespace
}  // namespace lorvane
