// A forwarder on the path between a client and a listener, as a router would
// be: it passes every datagram on, keeps the QUIC packets it has seen each
// way, and sends whatever a test asks from the addresses both peers already
// trust. Both ends run over the carrier named by protocol and key, and so
// does the relay, which sees the QUIC packets in between.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conns/obfs/obfuscator.h"
#include "conns/wrap.h"
#include "fixture.h"

namespace quic::test {

using Bytes = std::vector<std::uint8_t>;

inline std::shared_ptr<obfs::Obfuscator> obfuscatorFor(const char* key) {
  if (!key) return nullptr;
  return std::make_shared<obfs::XPlusObfuscator>(key);
}

// One socket on loopback and the carrier around it.
struct CarrierSocket {
  std::shared_ptr<net::UDPConn> raw;
  std::shared_ptr<net::PacketConn> conn;

  static CarrierSocket open(asio::any_io_executor ex, const std::string& protocol, const char* key) {
    CarrierSocket s;
    s.raw = udp(ex);
    auto w = conns::wrapPacketConn(protocol, s.raw, obfuscatorFor(key));
    if (!w) throw std::runtime_error(w.error().text());
    s.conn = *w;
    return s;
  }
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // Called with each QUIC packet from the client before it is passed on.
  using Hook = std::function<base::Task<void>(Relay&, const Bytes&)>;

  Relay(asio::any_io_executor ex, const std::string& protocol, const char* key, net::Endpoint server)
      : ex_(ex),
        client_(CarrierSocket::open(ex, protocol, key)),
        server_(CarrierSocket::open(ex, protocol, key)),
        serverAddr_(std::move(server)) {}

  void start(Hook onClientPacket = nullptr) {
    hook_ = std::move(onClientPacket);
    asio::co_spawn(ex_, fromClient(shared_from_this()), asio::detached);
    asio::co_spawn(ex_, fromServer(shared_from_this()), asio::detached);
  }
  void close() {
    client_.conn->close();
    server_.conn->close();
  }

  // Where the client dials.
  net::Endpoint address() const { return client_.raw->localAddr(); }

  // From the relay's side facing the listener: the path the client's packets
  // take. raw skips the carrier.
  base::Task<void> toServer(Bytes b, bool raw) {
    auto& s = raw ? *server_.raw : *server_.conn;
    co_await s.writeTo(b, serverAddr_);
  }
  // From the address the client takes for the server's.
  base::Task<void> toClient(Bytes b, bool raw) {
    auto to = clientAddr();
    auto& s = raw ? *client_.raw : *client_.conn;
    co_await s.writeTo(b, to);
  }

  struct Seen {
    Bytes firstLong;  // the first long-header packet (an Initial)
    Bytes lastShort;  // the latest short-header packet
  };
  Seen seenFromClient() const {
    std::lock_guard lk(mu_);
    return fromClient_;
  }
  Seen seenFromServer() const {
    std::lock_guard lk(mu_);
    return fromServer_;
  }
  net::Endpoint clientAddr() const {
    std::lock_guard lk(mu_);
    return clientAddr_;
  }

 private:
  void record(Seen& seen, std::span<const std::uint8_t> pkt) {
    if (pkt.empty()) return;
    std::lock_guard lk(mu_);
    if (pkt[0] & 0x80) {
      if (seen.firstLong.empty()) seen.firstLong.assign(pkt.begin(), pkt.end());
    } else {
      seen.lastShort.assign(pkt.begin(), pkt.end());
    }
  }

  static base::Task<void> fromClient(std::shared_ptr<Relay> self) {
    Bytes buf(65536);
    for (;;) {
      auto r = co_await self->client_.conn->readFrom(buf);
      if (r.err.failed()) co_return;
      Bytes pkt(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      {
        std::lock_guard lk(self->mu_);
        self->clientAddr_ = r.from;
      }
      self->record(self->fromClient_, pkt);
      if (self->hook_) co_await self->hook_(*self, pkt);
      co_await self->server_.conn->writeTo(pkt, self->serverAddr_);
    }
  }

  static base::Task<void> fromServer(std::shared_ptr<Relay> self) {
    Bytes buf(65536);
    for (;;) {
      auto r = co_await self->server_.conn->readFrom(buf);
      if (r.err.failed()) co_return;
      std::span<const std::uint8_t> pkt(buf.data(), r.n);
      self->record(self->fromServer_, pkt);
      auto to = self->clientAddr();
      co_await self->client_.conn->writeTo(pkt, to);
    }
  }

  asio::any_io_executor ex_;
  CarrierSocket client_, server_;
  net::Endpoint serverAddr_;
  Hook hook_;
  mutable std::mutex mu_;
  net::Endpoint clientAddr_;
  Seen fromClient_, fromServer_;
};

}  // namespace quic::test
