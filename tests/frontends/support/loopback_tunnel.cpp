#include "loopback_tunnel.h"

#include <boost/asio/this_coro.hpp>

#include "frontends/listen.h"
#include "net/errors.h"
#include "net/host_port.h"
#include "net/tcp_conn.h"
#include "net/udp_conn.h"
#include "transport/transport.h"

namespace testing_support {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;

namespace {

// Host and port are split before any lookup, so a malformed address fails without resolving, and
// the zone the lookup returns is kept on the endpoint.
Task<Result<net::Endpoint>> resolve(std::shared_ptr<const transport::ClientTransport> names, std::string hostPort) {
  auto [host, port, err] = net::splitHostPort(hostPort);
  if (err.failed()) co_return err;
  auto ip = co_await names->resolveIPAddr(host);
  if (!ip) co_return ip.error();
  co_return net::Endpoint(net::withZone(ip->ip, ip->zone), port);
}

// One error value, built on first use, that every failed session read returns, whatever the
// socket's own error was.
const Error& errClosedSession() {
  static const Error e = Error::New("closed");
  return e;
}

class LoopbackUDPConn final : public core::UDPConn {
 public:
  LoopbackUDPConn(std::shared_ptr<net::UDPConn> s, std::shared_ptr<std::atomic<int>> writes,
                  std::shared_ptr<std::atomic<int>> closes, std::shared_ptr<const transport::ClientTransport> names)
      : sock_(std::move(s)), writes_(std::move(writes)), closes_(std::move(closes)), names_(std::move(names)) {}

  Task<core::UDPMessageResult> ReadFrom() override {
    // 65535 is the upper bound of a UDP length, so a read is never truncated; the buffer is then
    // shrunk to the bytes received.
    std::vector<std::uint8_t> buf(65535);
    auto r = co_await sock_->readFrom(buf);
    if (r.err.failed()) co_return core::UDPMessageResult{{}, {}, errClosedSession()};
    buf.resize(r.n);
    auto from = r.from;
    if (from.address().is_v6() && from.address().to_v6().is_v4_mapped()) {
      from = net::Endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, from.address().to_v6()), from.port());
    }
    co_return core::UDPMessageResult{std::move(buf), net::toString(from), {}};
  }

  Task<Error> WriteTo(std::span<const std::uint8_t> payload, std::string addr) override {
    // Counted before resolving, so a write whose destination fails to resolve still counts.
    ++*writes_;
    auto to = co_await resolve(names_, addr);
    if (!to) co_return to.error();
    co_return (co_await sock_->writeTo(payload, *to)).err;
  }

  Error Close() override {
    // Counted on every call, including for a socket that endSessions has already closed.
    ++*closes_;
    return sock_->close();
  }

 private:
  std::shared_ptr<net::UDPConn> sock_;
  std::shared_ptr<std::atomic<int>> writes_;
  std::shared_ptr<std::atomic<int>> closes_;
  std::shared_ptr<const transport::ClientTransport> names_;
};

}  // namespace

std::shared_ptr<const transport::ClientTransport> LoopbackTunnel::ipv4Names() {
  auto t = std::make_shared<transport::ClientTransport>();
  t->resolvePreference = transport::ResolvePreference::ipv4Only;
  return t;
}

Task<Result<std::shared_ptr<net::Conn>>> LoopbackTunnel::dialTCP(std::string addr) {
  ++tcpDials;
  {
    std::lock_guard lock(mu_);
    tcpDialed_.push_back(addr);
  }
  // The dial is counted and recorded before this check, so tests can also see dials that failed on
  // purpose.
  if (failDials.failed()) co_return failDials;
  auto to = co_await resolve(names_, addr);
  if (!to) co_return to.error();
  auto c = co_await net::dialTCP(net::toTCP(*to), std::chrono::seconds(5));
  if (!c) co_return c.error();
  co_return std::shared_ptr<net::Conn>(*c);
}

Task<Result<std::shared_ptr<core::UDPConn>>> LoopbackTunnel::dialUDP() {
  ++udpDials;
  if (failDials.failed()) co_return failDials;
  auto s = net::listenUDP(co_await asio::this_coro::executor, net::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!s) co_return s.error();
  {
    std::lock_guard lock(mu_);
    // Stored as a weak reference because the session owns the socket; endSessions skips sockets
    // whose sessions are gone.
    udpSockets_.push_back(*s);
  }
  co_return std::shared_ptr<core::UDPConn>(std::make_shared<LoopbackUDPConn>(*s, udpWrites, udpCloses, names_));
}

void LoopbackTunnel::endSessions() {
  std::lock_guard lock(mu_);
  for (auto& w : udpSockets_) {
    if (auto s = w.lock()) s->close();
  }
}

std::vector<std::string> LoopbackTunnel::tcpDialed() const {
  std::lock_guard lock(mu_);
  return tcpDialed_;
}

}  // namespace testing_support
