// The server runner: turns a checked configuration into a serving tunnel
// server. Every way out but SIGINT and SIGTERM is a fatal record; what it
// builds lives until the process ends.
//
// The set-up runs as one coroutine on the process's io_context (the key-pair
// watch, the rule file's country database and the outbound SOCKS5 client are
// all asynchronous); the main thread waits for the serve loop's result.

#include <net/if.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "acl/load.h"
#include "base/context_pool.h"
#include "base/task_group.h"
#include "cmd/acme.h"
#include "cmd/auth/server_auth.h"
#include "cmd/certs/key_secret.h"
#include "cmd/certs/keypair_loader.h"
#include "cmd/geoip/mmdb.h"
#include "cmd/ip_masker.h"
#include "cmd/orderly_end.h"
#include "cmd/promhttp/metrics_server.h"
#include "cmd/quic_settings.h"
#include "cmd/resolver.h"
#include "cmd/runners.h"
#include "cmd/settings.h"
#include "congestion/brutal.h"
#include "conns/obfs/obfuscator.h"
#include "core/server.h"
#include "logging/logger.h"
#include "metrics/registry.h"
#include "net/host_port.h"
#include "net/sockopt.h"
#include "transport/socks5_client.h"
#include "transport/transport.h"

namespace cmd {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

constexpr auto socks5NegotiationTimeout = std::chrono::seconds(10);
constexpr const char* defaultMMDBPath = "GeoLite2-Country.mmdb";

std::string maskAddress(std::string_view address) { return processIPMasker().mask(address); }

// The connect callback in the core's form. The authentication bytes and the
// address are parameters, so they outlive the check that reads them.
Task<core::ConnectResult> connectWith(std::shared_ptr<const auth::ConnectFunc> connect, net::Endpoint addr,
                                      std::string authBytes, std::uint64_t send, std::uint64_t recv) {
  std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(authBytes.data()), authBytes.size());
  auth::Verdict v = co_await (*connect)(addr, payload, send, recv);
  core::ConnectResult out;
  out.ok = v.ok;
  out.message = std::move(v.msg);
  co_return out;
}

// The callbacks that log every client event.
core::ServerEvents eventCallbacks(const auth::MaskFunc& mask) {
  core::ServerEvents o;
  o.disconnect = [mask](const net::Endpoint& addr, const std::string&, const Error& err) {
    auth::logRecord(auth::disconnectRecord(mask, addr, err));
  };
  o.tcpRequest = [mask](const net::Endpoint& addr, const std::string&, const std::string& reqAddr, acl::Action action,
                        const std::string& arg) {
    auth::logRecord(auth::tcpRequestRecord(mask, addr, reqAddr, action, arg));
  };
  o.tcpError = [mask](const net::Endpoint& addr, const std::string&, const std::string& reqAddr, const Error& err) {
    auth::logRecord(auth::tcpErrorRecord(mask, addr, reqAddr, err));
  };
  o.udpRequest = [mask](const net::Endpoint& addr, const std::string&, std::uint32_t session) {
    auth::logRecord(auth::udpRequestRecord(mask, addr, session));
  };
  o.udpError = [mask](const net::Endpoint& addr, const std::string&, std::uint32_t session, const Error& err) {
    auth::logRecord(auth::udpErrorRecord(mask, addr, session, err));
  };
  o.refusedAtCap = [mask](const net::Endpoint& addr, core::PendingAuth::Cap cap, std::uint64_t count) {
    auth::logRecord(auth::capRefusedRecord(mask, addr, cap == core::PendingAuth::Cap::perAddress, count));
  };
  return o;
}

}  // namespace

// A new fixed-rate sender per accepted client, at the rate granted to it.
std::shared_ptr<congestion::CongestionControl> serverCongestionFactory(std::uint64_t refBPS) {
  return congestion::NewBrutalSender(refBPS);
}

// Names in the rule file resolve like the destinations the server dials.
Task<Result<net::IPAddr>> serverACLResolveFunc(std::string host) {
  transport::ResolveResult r = co_await processServerTransport().resolveIPAddr(std::move(host));
  if (r.err.failed()) co_return r.err;
  if (!r.addr) co_return Error::New("no address");
  co_return *r.addr;
}

Task<Result<std::shared_ptr<const geoip::Reader>>> serverGeoIPLoadFunc(std::string mmdbPath) {
  std::string path = mmdbPath.empty() ? std::string(defaultMMDBPath) : std::move(mmdbPath);
  geoip::InfoLogFunc logInfo = [](std::string_view message, const geoip::LogFields& fields) {
    logging::Fields f;
    for (const auto& [k, v] : fields) f.push_back({k, v});
    processLogger().info(message, f);
  };
  co_return co_await geoip::loadMMDBReader(std::move(path), processSettings().text("mmdb-url"), std::move(logInfo));
}

// Serves "/metrics" until the listener fails, which ends the process, or
// until the process stops.
Task<void> serveMetrics(std::shared_ptr<promhttp::MetricsServer> metricsServer, const OrderlyEnd* end) {
  Error err = co_await metricsServer->serve();
  if (end->stopping()) co_return;
  processLogger().fatal("Prometheus HTTP server error", {{"error", err}});
}

namespace {

// Steps after the configuration record, up to the serve loop; returns the
// serve loop's error. Fatal records end the process from here.
Task<Error> runServer(ServerConfig config, OrderlyEnd* end) {
  auto ex = co_await asio::this_coro::executor;

  // QUIC itself admits nothing below TLS 1.3, on either path.
  quic::ServerTLSConfig tls;
  std::shared_ptr<certs::KeypairLoader> loader;
  if (!config.ACME.Domains.empty()) {
    const ServerACME& a = config.ACME;
    ACMETLS managed = co_await acmeTLSConfig(a.Domains, a.Email, a.DisableHTTPChallenge, a.DisableTLSALPNChallenge,
                                             a.AltHTTPPort, a.AltTLSALPNPort);
    if (managed.err.failed()) processLogger().fatal("Failed to get a certificate with ACME", {{"error", managed.err}});
    end->add(OrderlyEnd::Stage::sessions, std::move(managed.stop));
    tls = std::move(managed.tls);
  } else {
    auto loaded = certs::newKeypairLoader(ex, config.CertFile, config.KeyFile);
    if (!loaded) {
      processLogger().fatal("Failed to load the certificate",
                            {{"error", loaded.error()}, {"cert", config.CertFile}, {"key", config.KeyFile}});
    }
    loader = std::move(*loaded);
    end->add(OrderlyEnd::Stage::sessions, [loader] { loader->stop(); });
    tls.getCertificate = loader->getCertificateFunc();
  }
  tls.alpn = alpnList(config.ALPN);

  quic::Config quicConfig = serverQUICConfig(config);
  // Secrets that must outlive a restart come from the key, not from a file
  // of their own. A managed certificate's key is the one in storage, so they
  // last until its renewal.
  std::shared_ptr<const quic::CertifiedKey> servedKey =
      loader ? loader->current() : (tls.getCertificate ? tls.getCertificate() : nullptr);
  const std::string keyPEM = servedKey ? servedKey->keyPEM : std::string();
  auto resetKey = certs::deriveKeySecret(keyPEM, certs::statelessResetSecretPurpose);
  auto labelKey = certs::deriveKeySecret(keyPEM, certs::metricsLabelSecretPurpose);
  for (const auto* derived : {&resetKey, &labelKey}) {
    if (!*derived) {
      processLogger().fatal("Failed to load the certificate",
                            {{"error", derived->error()}, {"cert", config.CertFile}, {"key", config.KeyFile}});
    }
  }
  quicConfig.statelessResetKey = std::move(*resetKey);

  auth::AuthMode mode = auth::selectAuthMode(config.Auth.Mode, config.Auth.Config.text, config.Obfs);
  if (mode.record) auth::logRecord(*mode.record);
  // Settings for a check without the mode that would run it: most likely a
  // forgotten line, and it leaves the server open to everyone.
  if (config.Auth.Mode.empty() && !config.Auth.Config.text.empty()) {
    processLogger().warn(
        "auth.config is set but auth.mode is empty: authentication is off and every client is admitted");
  }
  auth::MaskFunc mask = maskAddress;
  auto connect = std::make_shared<const auth::ConnectFunc>(auth::authConnectFunc(std::move(mode.func), mask));

  std::shared_ptr<obfs::Obfuscator> obfuscator;
  if (!config.Obfs.empty()) obfuscator = std::make_shared<obfs::XPlusObfuscator>(config.Obfs);

  transport::ServerTransport& transport = processServerTransport();
  // After the sessions, which resolve and dial through it to the end.
  end->add(OrderlyEnd::Stage::carriers, [&transport] { transport.stop(); });
  if (!config.ResolvePreference.empty()) {
    auto pref = transport::ResolvePreferenceFromString(config.ResolvePreference);
    if (!pref) processLogger().fatal("Failed to parse the resolve preference", {{"error", pref.error()}});
    transport.resolvePreference = *pref;
  }
  if (!config.SOCKS5Outbound.Server.empty()) {
    auto socks5 = co_await transport::NewSOCKS5Client(config.SOCKS5Outbound.Server, config.SOCKS5Outbound.User,
                                                      config.SOCKS5Outbound.Password, socks5NegotiationTimeout);
    if (!socks5) processLogger().fatal("Failed to initialize SOCKS5 outbound", {{"error", socks5.error()}});
    transport.socks5Client = std::move(*socks5);
    end->add(OrderlyEnd::Stage::carriers, [client = transport.socks5Client] { client->stop(); });
  }
  if (!config.BindOutbound.Device.empty()) {
    // Sockets are bound by the name, so only its existence matters here.
    unsigned index = ::if_nametoindex(config.BindOutbound.Device.c_str());
    if (index == 0) {
      Error err = Error::FromErrno(errno).wrap("interface " + config.BindOutbound.Device);
      processLogger().fatal("Failed to find the interface", {{"error", err}});
    }
    std::optional<net::Interface> intf = net::Interface{static_cast<int>(index), config.BindOutbound.Device};
    transport.bindUDPSocket = [intf](int fd) { return net::bindRawConn("udp", fd, intf); };
    net::bindDialer(transport.dialer, intf);
  }
  if (!config.BindOutbound.Address.empty()) {
    auto ip = net::parseIP(config.BindOutbound.Address);
    if (!ip) processLogger().fatal("Failed to parse the address");
    transport.dialer.localAddr = *ip;
    transport.localUDPAddr = net::IPAddr{*ip, ""};
  }

  acl::MatchFunc aclMatch;
  if (!config.ACL.empty()) {
    acl::ResolveFunc resolve = serverACLResolveFunc;
    std::string mmdbPath = config.MMDB;
    acl::GeoIPLoadFunc geoIPLoad = [mmdbPath] { return serverGeoIPLoadFunc(mmdbPath); };
    auto engine = co_await acl::LoadFromFile(config.ACL, std::move(resolve), std::move(geoIPLoad));
    if (!engine) processLogger().fatal("Failed to parse ACL", {{"error", engine.error()}, {"file", config.ACL}});
    (*engine)->defaultAction = acl::Action::direct;
    aclMatch = acl::matchWith(std::move(*engine));
  }

  std::shared_ptr<metrics::Registry> registry;
  std::shared_ptr<promhttp::MetricsServer> metricsServer;
  if (!config.PrometheusListen.empty()) {
    registry = std::make_shared<metrics::Registry>();
    promhttp::MetricsServer::TextFunc render = [registry] { return registry->render(); };
    auto listening = promhttp::MetricsServer::listen(ex, config.PrometheusListen, std::move(render));
    if (!listening) processLogger().fatal("Prometheus HTTP server error", {{"error", listening.error()}});
    metricsServer = std::move(*listening);
    // A task for the life of the process, with no owner to cancel it: the
    // orderly stop closes its listener (the accepting stage), which ends it,
    // and a listener that fails for good ends the process.
    asio::co_spawn(ex, serveMetrics(metricsServer, end), asio::detached);
    end->add(OrderlyEnd::Stage::accepting, [metricsServer] { metricsServer->stop(); });
  }

  const auto speed = config.Speed();
  const auto [up, down] = speed.ok() ? *speed : linkSpeed{};

  core::ServerOptions o;
  o.transport = &transport;
  o.sendBPS = up;
  o.recvBPS = down;
  o.congestionFactory = serverCongestionFactory;
  o.disableUDP = config.DisableUDP;
  o.aclMatch = std::move(aclMatch);
  o.connectFunc = [connect](net::Endpoint addr, std::string authBytes, std::uint64_t send, std::uint64_t recv) {
    return connectWith(connect, std::move(addr), std::move(authBytes), send, recv);
  };
  o.events = eventCallbacks(mask);
  o.registry = registry.get();
  o.metricsLabelKey = std::move(*labelKey);
  core::ListenOptions listen;
  listen.listenAddr = config.Listen;
  listen.protocol = config.Protocol;
  listen.tlsConfig = std::move(tls);
  listen.quicConfig = std::move(quicConfig);
  listen.obfuscator = std::move(obfuscator);
  auto server = co_await core::Server::NewServer(std::move(listen), std::move(o));
  if (!server) processLogger().fatal("Failed to initialize server", {{"error", server.error()}});
  end->add(OrderlyEnd::Stage::tunnel, [server = *server] { server->stop(); });

  processLogger().info("Server up and running", {{"addr", config.Listen}});
  Error err = co_await (*server)->Serve();
  co_return err;
}

}  // namespace

void server(ServerConfig config) {
  OrderlyEnd end("Server");
  processLogger().info("Server configuration loaded", {{"config", config.String()}});
  if (!config.Resolver.empty()) {
    if (auto err = setResolver(config.Resolver); err.failed())
      processLogger().fatal("Failed to set resolver", {{"error", err}});
  }

  // This frame never unwinds (every way out ends the process), so the
  // contexts and their threads live as long as the process. One context per
  // core, each run by one thread: the listener runs on the first and gives
  // each client connection a context of its own in turn, where its streams
  // and outbound sockets live too.
  base::ContextPool pool(std::max(1u, std::thread::hardware_concurrency()));

  auto done = asio::co_spawn(pool.context(0), runServer(std::move(config), &end), asio::use_future);
  Error err;
  try {
    err = done.get();
  } catch (const std::exception& e) {
    err = Error::New(e.what());
  }
  end.waitIfStopping();
  processLogger().fatal("Server shutdown", {{"error", err}});
}

}  // namespace cmd
