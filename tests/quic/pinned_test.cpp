// Connections on pinned contexts: a listener started on a thread of a
// base::ContextPool spreads its connections over the pool's contexts, and the
// tasks that serve a connection, spawned where it runs, reach its streams
// directly; the bytes cross intact.
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>
#include <set>

#include "base/context_pool.h"
#include "fixture.h"

namespace quic::test {
namespace {

using base::Task;

// True only when the executor holds a plain io_context executor and the calling thread is inside
// that context's run(); any other executor type, a strand for one, counts as not here.
bool runsHere(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

// Echoes the first stream the client opens, from the connection's executor.
Task<void> echo(std::shared_ptr<Connection> c, std::shared_ptr<std::atomic<int>> misplaced) {
  auto s = co_await c->acceptStream();
  if (!s) co_return;
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    // Checked before each read, so every resumption after a read or a write is tested; any nonzero
    // count fails the test.
    if (!runsHere(c->executor())) ++*misplaced;
    auto r = co_await (*s)->read(buf);
    // Read bytes are echoed before the read's error is checked, so data that arrives together with
    // the end of the stream is still sent back.
    if (r.n > 0) {
      auto w = co_await (*s)->write({buf.data(), r.n});
      if (w.err.failed()) break;
    }
    if (r.err.failed()) break;
  }
  (*s)->close();
}

// Sends 1 MiB where byte i is i*7+seed mod 256 (seed 1 gives 1, 8, 15, ...), closes its side so
// the echo ends in eof, and compares all it reads back.
Task<Error> roundTrip(std::shared_ptr<Connection> c, std::uint8_t seed) {
  auto s = co_await c->openStream();
  if (!s) co_return s.error();
  std::vector<std::uint8_t> out(1 << 20);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  auto w = co_await (*s)->write(out);
  if (w.err.failed()) co_return w.err;
  (*s)->close();
  std::vector<std::uint8_t> in, buf(64 * 1024);
  for (;;) {
    auto r = co_await (*s)->read(buf);
    // Kept before the error test: the last chunk may come with eof.
    in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err == base::eof()) break;
    if (r.err.failed()) co_return r.err;
  }
  if (in != out) co_return Error::Format("echo of {} bytes came back as {} different ones", out.size(), in.size());
  co_return Error{};
}

Task<Error> spreadAndEcho(std::shared_ptr<std::atomic<int>> misplaced) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<net::PacketConn> spc = udp(ex);
  auto l = listen(ex, spc, serverTLS(), testConfig());
  if (!l) co_return l.error();
  std::vector<std::shared_ptr<net::PacketConn>> pcs{spc};
  std::vector<std::shared_ptr<Connection>> clients, servers;
  Error err;
  // Each client dials from its own socket and is accepted before the next dial; the first error
  // ends the loop.
  for (int i = 0; i < 3 && err.ok(); ++i) {
    std::shared_ptr<net::PacketConn> cpc = udp(ex);
    pcs.push_back(cpc);
    auto c = co_await dial(cpc, spc->localAddr(), kHost, clientTLS(), testConfig());
    if (!c) {
      err = c.error();
      break;
    }
    clients.push_back(*c);
    auto s = co_await (*l)->accept();
    if (!s) {
      err = s.error();
      break;
    }
    servers.push_back(*s);
  }
  std::set<const asio::execution_context*> contexts;
  for (auto& s : servers) {
    // A failed check is recorded, but the loop goes on so every echo is still spawned.
    if (!base::isPinned(s->executor())) err = Error::New("a server connection is not on a pinned context");
    // Contexts are told apart by address: three connections must give three distinct entries.
    contexts.insert(&asio::query(s->executor(), asio::execution::context));
    asio::co_spawn(s->executor(), echo(s, misplaced), asio::detached);
  }
  if (err.ok() && contexts.size() != 3) err = Error::Format("3 connections on {} contexts", contexts.size());
  for (std::size_t i = 0; i < clients.size() && err.ok(); ++i)
    err = co_await roundTrip(clients[i], static_cast<std::uint8_t>(i));
  // Closing runs even after an error, so nothing is left on the pool's contexts.
  for (auto& c : clients) c->closeWithError(0, "");
  (*l)->close();
  for (auto& pc : pcs) pc->close();
  co_return err;
}

TEST(PinnedContexts, ListenerSpreadsConnectionsAndServingTasksReachThem) {
  auto misplaced = std::make_shared<std::atomic<int>>(0);
  // Three contexts, matching the three distinct contexts spreadAndEcho expects.
  base::ContextPool pool(3);
  auto err =
      testing_support::awaitTask(pool.context(0).get_executor(), spreadAndEcho(misplaced), std::chrono::seconds(120));
  EXPECT_FALSE(err.failed()) << err.text();
  EXPECT_EQ(misplaced->load(), 0);
}

}  // namespace
}  // namespace quic::test
