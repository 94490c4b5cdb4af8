#include "pebble.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "file_text.h"
#include "httpclient/client.h"
#include "run_task.h"

namespace acme_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::optional<httpclient::Response> get(const std::string& url, const std::string& roots) {
  httpclient::TrustOptions trust;
  trust.extraCaFile = roots;
  auto client = httpclient::Client::make(trust);
  if (!client) return std::nullopt;
  httpclient::Request req;
  req.url = url;
  req.timeout = std::chrono::seconds(10);
  try {
    auto r = testing_support::runTask((*client)->fetch(std::move(req)));
    if (!r) return std::nullopt;
    return std::move(*r);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// A port picked free can be taken by another test before pebble or its DNS
// binds it; the process then ends at once and saying so, and a start on new
// ports follows, a few times at most.
constexpr int maxStarts = 5;

Pebble::Pebble(PebbleOptions opts) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=pebble -addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir_.file("pebble-tls.key") + " -out " + dir_.file("pebble-tls.pem") + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    startError_ = "openssl could not make pebble's certificate";
    return;
  }
  for (int i = 1; i <= maxStarts; ++i) {
    startError_.clear();
    if (start(opts) != Start::portTaken) return;
  }
}

Pebble::Start Pebble::start(PebbleOptions opts) {
  pebble_.reset();
  dns_.reset();
  port_ = testing_support::freePort();
  mgmtPort_ = testing_support::freePort();
  std::uint16_t dnsPort = testing_support::freePort();
  std::uint16_t dnsMgmtPort = testing_support::freePort();
  if (opts.httpPort == 0) opts.httpPort = testing_support::freePort();
  if (opts.tlsPort == 0) opts.tlsPort = testing_support::freePort();

  std::ostringstream cfg;
  cfg << R"({"pebble": {"listenAddress": "127.0.0.1:)" << port_ << R"(", "managementListenAddress": "127.0.0.1:)"
      << mgmtPort_ << R"(", "certificate": ")" << dir_.file("pebble-tls.pem") << R"(", "privateKey": ")"
      << dir_.file("pebble-tls.key") << R"(", "httpPort": )" << opts.httpPort << R"(, "tlsPort": )" << opts.tlsPort
      << R"(, "ocspResponderURL": "", "externalAccountBindingRequired": false, "domainBlocklist": [")" << blockedDomain
      << R"("])";
  if (opts.validity.count() > 0) cfg << R"(, "certificateValidityPeriod": )" << opts.validity.count();
  cfg << "}}\n";
  testing_support::writeText(dir_.file("pebble.json"), cfg.str());

  dns_ = std::make_unique<testing_support::ChildProcess>(
      std::vector<std::string>{"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dnsPort),
                               "-management", "127.0.0.1:" + std::to_string(dnsMgmtPort), "-http01", "", "-https01", "",
                               "-tlsalpn01", "", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
      std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_.file("challtestsrv.log"));
  pebble_ = std::make_unique<testing_support::ChildProcess>(
      std::vector<std::string>{"/usr/bin/pebble", "-config", dir_.file("pebble.json"), "-dnsserver",
                               "127.0.0.1:" + std::to_string(dnsPort)},
      // Every validation at once, no random sleeps; a share of nonces is
      // refused so that clients must retry; every order validates afresh.
      std::vector<std::string>{"PATH=/usr/bin:/bin", "PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=20",
                               "PEBBLE_AUTHZREUSE=0"},
      dir_.file("pebble.log"));

  // Both of pebble's addresses answer through its own certificate, so what
  // answers is this pebble and not whoever else holds the port. Pebble ends
  // when it cannot bind; its DNS only says so and runs on: it has tried long
  // before pebble is up.
  auto answers = [this](const std::string& url) {
    auto r = get(url, tlsRootsFile());
    return r && r->status == 200;
  };
  bool up = false;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!up && std::chrono::steady_clock::now() < deadline && pebble_->running() && dns_->running()) {
    up = dns_->log().find("Starting challenge servers") != std::string::npos && answers(directoryURL()) &&
         answers(managementURL("/roots/0"));
    if (!up) std::this_thread::sleep_for(100ms);
  }
  const std::string logs = output() + "\n" + dns_->log();
  if (logs.find("address already in use") != std::string::npos) {
    startError_ = "a port was taken:\n" + logs;
    return Start::portTaken;
  }
  if (up) return Start::up;
  startError_ = "pebble did not come up:\n" + logs;
  return Start::failed;
}

Pebble::~Pebble() = default;

std::string Pebble::directoryURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }

std::string Pebble::managementURL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(mgmtPort_) + path;
}

std::string Pebble::issuerRootFile() {
  std::string path = dir_.file("issuer-root.pem");
  auto r = get(managementURL("/roots/0"), tlsRootsFile());
  if (r && r->status == 200) testing_support::writeText(path, r->body);
  return path;
}

int Pebble::orders() const {
  std::string text = output();
  int n = 0;
  for (std::size_t at = 0; (at = text.find("Added order", at)) != std::string::npos; ++at) ++n;
  return n;
}

std::string Pebble::output() const { return pebble_ ? pebble_->log() : std::string(); }

}  // namespace acme_test
