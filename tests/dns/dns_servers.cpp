/*
 * Starts and drives the DNS servers the resolver tests talk to. Unbound runs as a child process
 * with a configuration file written here, and its log file is polled both to learn that it serves
 * and to count queries. A DNS over HTTPS responder and a DNS over QUIC responder each forward a
 * query's bytes to an upstream over UDP. A UDP server sends whatever replies a callback builds,
 * and answerTo builds well-formed replies with ldns for such callbacks. The HTTPS and UDP servers
 * run as detached coroutines on the test's IORunner context, held alive by the shared pointers
 * they carry; the QUIC responder owns an io_context and a thread, which its destructor drains
 * before joining.
 */
#include "dns_servers.h"

#include <ldns/ldns.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dns/framing.h"
#include "dns/transport.h"
#include "file_text.h"
#include "loopback_servers.h"
#include "net/udp_conn.h"
#include "program.h"
#include "quic/quic.h"

namespace dns_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::Task;

namespace {

// Completion token that makes an awaited operation return its error code in a tuple instead of
// throwing, so a failed handshake, read, write or accept simply ends its coroutine.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// Every server here binds to this address and reports it in its endpoints.
const auto loopback = asio::ip::make_address("127.0.0.1");

// The query's ID as the wire has it.
int wireID(const std::vector<std::uint8_t>& m) { return m.size() < 2 ? -1 : (m[0] << 8 | m[1]); }

// Sends the query once to upstream over a new UDP transport with a ten-second deadline. Any
// failure yields an empty vector, which the responders then send back unchanged as an empty body
// or frame.
Task<std::vector<std::uint8_t>> forward(net::Endpoint upstream, std::vector<std::uint8_t> query) {
  auto t = dns::newUDPTransport(upstream);
  auto r = co_await t->exchange(std::move(query), base::Clock::now() + std::chrono::seconds(10));
  co_return r ? *r : std::vector<std::uint8_t>{};
}

}  // namespace

TestCert makeCert(const testing_support::TempDir& dir) {
  TestCert c{dir.file("cert.pem"), dir.file("key.pem")};
  if (!testing_support::runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                    "-nodes", "-keyout", c.keyFile, "-out", c.certFile, "-days", "2", "-subj",
                                    "/CN=dns.test", "-addext", "subjectAltName=DNS:dns.test,IP:127.0.0.1"},
                                   testing_support::Output::discarded)) {
    throw std::runtime_error("openssl failed");
  }
  return c;
}

// Ports picked free can be taken by another test before unbound binds them:
// it then ends saying so, and starts again on new ones, a few times at most.
constexpr int maxStarts = 5;

// Each attempt picks two free ports, drawing the TLS one again until it differs from the plain
// one, then starts unbound. Only a failure whose process output mentions an address in use is
// retried; any other failure ends the loop at once. The thrown message carries both the process
// output and unbound's log.
Unbound::Unbound(const testing_support::TempDir& dir, const TestCert& cert) : logFile_(dir.file("unbound.log")) {
  for (int i = 0; i < maxStarts; ++i) {
    port_ = testing_support::freePort();
    do tlsPort_ = testing_support::freePort();
    while (tlsPort_ == port_);
    start(dir, &cert, {});
    if (started()) return;
    if (proc_->log().find("address already in use") == std::string::npos) break;
  }
  throw std::runtime_error("unbound did not start: " + proc_->log() + log());
}

// Runs unbound through ip netns exec inside the named namespace, on the caller's port, with no TLS
// listener, so tlsPort_ stays 0. There is only one attempt because the port is not picked here.
Unbound::Unbound(const testing_support::TempDir& dir, const std::string& netns, std::uint16_t port)
    : logFile_(dir.file("unbound.log")), port_(port) {
  start(dir, nullptr, {"/usr/sbin/ip", "netns", "exec", netns});
  if (!started()) throw std::runtime_error("unbound did not start: " + proc_->log() + log());
}

// Its log tells when it serves, with every port open: what answers on one of
// them could be someone else's.
bool Unbound::started() {
  // Polls the log every 50 ms, up to 600 times (30 seconds), and stops early if the process has
  // exited. The final check decides, so a line written just before the exit still counts.
  for (int i = 0; i < 600 && log().find("start of service") == std::string::npos; ++i) {
    if (!proc_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return log().find("start of service") != std::string::npos;
}

// Writes the configuration to unbound.conf in dir and launches unbound in the foreground (-d) as a
// child whose output goes to unbound.out. argv arrives holding any command prefix, such as the
// namespace wrapper, and the unbound command is appended after it. A retry calls this again,
// overwriting the same files, with port_ and tlsPort_ already set by the caller.
void Unbound::start(const testing_support::TempDir& dir, const TestCert* cert, std::vector<std::string> argv) {
  std::ostringstream conf;
  // One thread, IPv4 only, no daemon, no chroot or user switch, and log-queries writing to
  // logFile_: queries() and queriesFor() count the lines this produces.
  conf << "server:\n"
       << "  verbosity: 1\n  num-threads: 1\n  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n"
       << "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
       << "  directory: \"" << dir.path().string() << "\"\n"
       << "  logfile: \"" << logFile_ << "\"\n  log-queries: yes\n"
       << "  interface: 127.0.0.1@" << port_ << "\n  port: " << port_ << "\n";
  // The TLS interface is added only when a certificate is given; the namespace constructor passes
  // none.
  if (cert) {
    conf << "  interface: 127.0.0.1@" << tlsPort_ << "\n  tls-port: " << tlsPort_ << "\n"
         << "  tls-service-pem: \"" << cert->certFile << "\"\n  tls-service-key: \"" << cert->keyFile << "\"\n";
  }
  // With "test." static, names under it are answered only from the local-data below, so any other
  // name there gets NXDOMAIN with the SOA's last field, 60, as its negative TTL.
  conf << "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
       // Nothing is ever looked up outside: every other name is refused.
       << "  local-zone: \".\" refuse\n"
       << "  local-zone: \"test.\" static\n"
       << "  local-data: \"test. 3600 IN SOA ns.test. admin.test. 1 3600 600 86400 60\"\n"
       << "  local-data: \"a.test. 300 IN A 192.0.2.1\"\n"
       << "  local-data: \"a.test. 300 IN AAAA 2001:db8::1\"\n"
       << "  local-data: \"v6.test. 300 IN AAAA 2001:db8::6\"\n"
       << "  local-data: \"cached.test. 300 IN A 192.0.2.2\"\n"
       << "  local-data: \"dns.test. 300 IN A 127.0.0.1\"\n";
  for (int i = 1; i <= 120; ++i) conf << "  local-data: \"big.test. 300 IN A 198.18.0." << i << "\"\n";
  conf << "remote-control:\n  control-enable: no\n";
  const std::string confFile = dir.file("unbound.conf");
  testing_support::writeText(confFile, conf.str());
  for (std::string a : {"/usr/sbin/unbound", "-d", "-c"}) argv.push_back(a);
  argv.push_back(confFile);
  proc_ = std::make_unique<testing_support::ChildProcess>(argv, testing_support::environmentWith({}),
                                                          dir.file("unbound.out"));
}

net::Endpoint Unbound::plain() const { return {loopback, port_}; }
net::Endpoint Unbound::tls() const { return {loopback, tlsPort_}; }
// Rereads the whole file on every call, so every count reflects only what unbound has flushed so
// far.
std::string Unbound::log() const { return testing_support::readText(logFile_); }

// Counts lines that contain the name with a space on each side, so the name must be given as the
// log writes it, e.g. "a.test." with its final dot. A line matches at most once, however often the
// name appears in it.
int Unbound::queriesFor(const std::string& name) const {
  std::istringstream in(log());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(" " + name + " ") != std::string::npos) ++n;
  }
  return n;
}

int Unbound::queries() const {
  std::istringstream in(log());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find("info: 127.0.0.1 ") != std::string::npos) ++n;
  }
  return n;
}

// --- DNS over HTTPS ---

struct DohResponder::Impl {
  // Loaded with the certificate chain and key by the constructor before any connection is
  // accepted.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  net::Endpoint upstream;
  // Raw back-pointer through which serve bumps the responder's public counters.
  DohResponder* owner = nullptr;

  // Serves one connection. The 30-second expiry is set once on the TCP layer and bounds the whole
  // connection, handshake included. Requests are handled in turn on one buffer, which keeps any
  // bytes of a pipelined next request. The loop ends on any read or write error, or after
  // answering a request that did not ask to keep the connection alive.
  static Task<void> serve(std::shared_ptr<Impl> self, asio::ip::tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), self->tls);
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(30));
    if (auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, useTuple); ec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      if (auto [ec, n] = co_await http::async_read(s, buf, req, useTuple); ec) co_return;
      ++self->owner->requests;
      // The 11 is HTTP/1.1.
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/dns-message");
      // Both relabelling paths still fall through to forwarding below, since only /status500 and
      // /huge skip it.
      if (req.target() == "/with-parameters")
        res.set(http::field::content_type, "application/dns-message; charset=utf-8");
      if (req.target() == "/text-plain") res.set(http::field::content_type, "text/plain");
      if (req.target() == "/status500") {
        res.result(http::status::internal_server_error);
      } else if (req.target() == "/huge") {
        // 70000 bytes is more than 65535, the largest size a DNS message can have.
        res.body() = std::string(70000, 'x');
      } else if (req.method() != http::verb::post || req[http::field::content_type] != "application/dns-message") {
        res.result(http::status::bad_request);
      } else {
        std::vector<std::uint8_t> q(req.body().begin(), req.body().end());
        // wireID gives -1 for a body of under two bytes, which also counts here as non-zero.
        if (wireID(q) != 0) ++self->owner->nonZeroIDs;
        // An upstream failure still answers 200, with an empty body.
        auto a = co_await forward(self->upstream, std::move(q));
        res.body().assign(a.begin(), a.end());
      }
      // prepare_payload sets Content-Length from the body just assigned.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (auto [ec, n] = co_await http::async_write(s, res, useTuple); ec || !req.keep_alive()) co_return;
    }
  }

  // Accepts until the acceptor reports an error, spawning a detached serve for each connection.
  // Every coroutine holds self, so Impl lives for as long as any of them runs.
  static Task<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor->async_accept(useTuple);
      if (ec) co_return;
      asio::co_spawn(self->acceptor->get_executor(), serve(self, std::move(sock)), asio::detached);
    }
  }
};

DohResponder::DohResponder(testing_support::IORunner& io, const TestCert& cert, net::Endpoint upstream)
    : impl_(std::make_shared<Impl>()) {
  impl_->tls.use_certificate_chain_file(cert.certFile);
  impl_->tls.use_private_key_file(cert.keyFile, asio::ssl::context::pem);
  impl_->upstream = upstream;
  impl_->owner = this;
  impl_->acceptor = std::make_shared<asio::ip::tcp::acceptor>(io.context(), asio::ip::tcp::endpoint(loopback, 0));
  asio::co_spawn(io.context(), Impl::acceptLoop(impl_), asio::detached);
}

net::Endpoint DohResponder::addr() const { return net::toEndpoint(impl_->acceptor->local_endpoint()); }

// Uses dns.test, the name the certificate covers, with the bound port and the path; clients are
// given addr() separately to connect to.
std::string DohResponder::url(const std::string& path) const {
  return "https://dns.test:" + std::to_string(addr().port()) + path;
}

// --- DNS over QUIC ---

struct DoqResponder::Impl {
  asio::io_context io;
  // Keeps io.run from returning while there is no work, until the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  std::shared_ptr<net::UDPConn> pc;
  std::shared_ptr<quic::Listener> listener;
  net::Endpoint upstream;
  // Atomic because the io thread increments them while the test thread reads them.
  std::atomic<int> connections{0}, streams{0}, nonZeroIDs{0};

  // One query per stream: a 30-second deadline, one length-framed message read, forwarded upstream
  // and written back framed, then the stream is closed. A failed read ends the stream without a
  // reply, yet streams has already been counted, so it counts streams opened, answered or not.
  static Task<void> serveStream(std::shared_ptr<Impl> self, std::shared_ptr<quic::Stream> s) {
    ++self->streams;
    s->setDeadline(base::Clock::now() + std::chrono::seconds(30));
    auto q = co_await dns::readFramed(*s);
    if (!q) co_return;
    if (wireID(*q) != 0) ++self->nonZeroIDs;
    auto a = co_await forward(self->upstream, std::move(*q));
    co_await s->write(dns::framed(a));
    s->close();
  }

  // Counts the connection once, then spawns a serveStream for every stream the peer opens, until
  // acceptStream yields none.
  static Task<void> serveConn(std::shared_ptr<Impl> self, std::shared_ptr<quic::Connection> c) {
    ++self->connections;
    for (;;) {
      auto s = co_await c->acceptStream();
      if (!s) co_return;
      asio::co_spawn(self->pc->serial().executor(), serveStream(self, *s), asio::detached);
    }
  }

  // Ends once the listener's accept yields no connection, as after the destructor closes it.
  static Task<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto c = co_await self->listener->accept();
      if (!c) co_return;
      asio::co_spawn(self->pc->serial().executor(), serveConn(self, *c), asio::detached);
    }
  }
};

// Binds UDP on an ephemeral loopback port and builds the QUIC listener on it. The certificate and
// key are read as PEM text into one CertifiedKey, which the callback returns for every handshake.
// The accept loop is queued before the thread starts to run the context.
DoqResponder::DoqResponder(const TestCert& cert, net::Endpoint upstream) : impl_(std::make_shared<Impl>()) {
  impl_->upstream = upstream;
  auto& io = impl_->io;
  auto pc = net::listenUDP(io.get_executor(), net::Endpoint(loopback, 0));
  if (!pc) throw std::runtime_error(pc.error().text());
  impl_->pc = *pc;
  auto key = std::make_shared<const quic::CertifiedKey>(
      quic::CertifiedKey{testing_support::readText(cert.certFile), testing_support::readText(cert.keyFile)});
  quic::ServerTLSConfig tls{{"doq"}, [key] { return key; }};
  auto l = quic::listen(io.get_executor(), impl_->pc, std::move(tls), quic::Config{});
  if (!l) throw std::runtime_error(l.error().text());
  impl_->listener = *l;
  asio::co_spawn(io, Impl::acceptLoop(impl_), asio::detached);
  // The thread holds a raw Impl pointer; the destructor joins the thread before impl_ is released.
  impl_->thread = std::thread([im = impl_.get()] { im->io.run(); });
}

// Closes the listener and releases the work guard, so io.run can return once the connections still
// closing have finished. It waits up to 1000 × 10 ms = 10 s for that, then stops the context
// regardless and joins the thread.
DoqResponder::~DoqResponder() {
  impl_->listener->close();
  impl_->guard.reset();
  // Closing connections linger for a few probe time-outs.
  for (int i = 0; i < 1000 && !impl_->io.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->io.stop();
  impl_->thread.join();
}

net::Endpoint DoqResponder::addr() const { return impl_->pc->localAddr(); }
int DoqResponder::connections() const { return impl_->connections; }
int DoqResponder::streams() const { return impl_->streams; }
int DoqResponder::nonZeroIDs() const { return impl_->nonZeroIDs; }

// --- A UDP server with answers of the test's choosing ---

namespace {

// Reads into a 65535-byte buffer, enough for any UDP datagram, and hands answer a copy of just the
// r.n bytes received. Each reply goes back to the sender in the order returned, each written
// before the next. The loop ends at the first read error.
Task<void> rogueLoop(std::shared_ptr<net::UDPConn> c, RogueUDP::AnswerFunc answer) {
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto r = co_await c->readFrom(buf);
    if (r.err.failed()) co_return;
    for (const auto& a : answer(std::vector<std::uint8_t>(buf.begin(), buf.begin() + r.n))) {
      co_await c->writeTo(a, r.from);
    }
  }
}

}  // namespace

// Binds an ephemeral loopback port. The detached loop owns the connection and runs on the caller's
// context; nothing here stops it.
RogueUDP::RogueUDP(testing_support::IORunner& io, AnswerFunc answer) {
  auto c = net::listenUDP(io.executor(), net::Endpoint(loopback, 0));
  if (!c) throw std::runtime_error(c.error().text());
  addr_ = (*c)->localAddr();
  asio::co_spawn(io.context(), rogueLoop(*c, std::move(answer)), asio::detached);
}

// Parses the query with ldns, and an unparseable one gives an empty vector. The reply keeps the
// query's ID and question, sets QR and RA, and adds one answer record before edit may change the
// packet. The strings ldns allocates are released with free, and the packet with ldns_pkt_free.
std::vector<std::uint8_t> answerTo(const std::vector<std::uint8_t>& query, const std::function<void(void*)>& edit) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, query.data(), query.size()) != LDNS_STATUS_OK) return {};
  ldns_pkt_set_qr(pkt, true);
  ldns_pkt_set_ra(pkt, true);
  const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
  char* name = ldns_rdf2str(ldns_rr_owner(q));
  ldns_rr* rr = nullptr;
  ldns_rr_new_frm_str(&rr, (std::string(name) + " 300 IN A 192.0.2.99").c_str(), 0, nullptr, nullptr);
  std::free(name);
  ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rr);
  // edit receives the ldns_pkt as void*, so the header needs no ldns include.
  if (edit) edit(pkt);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_pkt2wire(&wire, pkt, &size);
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(pkt);
  return out;
}

}  // namespace dns_test
