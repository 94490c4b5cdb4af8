#include "frontends/http/server.h"

#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "frontends/http/tls_conn.h"
#include "frontends/listen.h"
#include "net/accept_backoff.h"
#include "net/tcp_conn.h"

namespace http {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using base::Error;
using base::Result;
using base::Task;

namespace {

using AcceptFunc = std::function<void(asio::ip::tcp::socket)>;

// listenTCP's error names the address already; a failed lookup gets it here.
Task<Error> serveListener(std::string listenAddr, AcceptFunc onConn) {
  auto addr = co_await frontends::resolveListenAddr(listenAddr);
  if (!addr) co_return addr.error().wrap("listen tcp " + listenAddr);
  auto listener = frontends::listenTCP(co_await asio::this_coro::executor, *addr);
  if (!listener) co_return listener.error();
  auto err = co_await net::acceptLoop(*listener, onConn);
  listener->close();
  co_return err;
}

// A connection's task is ended by closing the connection, never by
// cancellation: its work spans tasks of its own (Beast's operations run over
// our coroutines, an exchange's two directions run side by side), and a
// cancellation slot handed down through them is touched from each, which on
// a context run by several threads is a race. The inner task gets none.
Task<void> endedByClosing(Task<void> task) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(ex, std::move(task),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

Task<void> serveTLS(std::shared_ptr<ProxyHandler> handler, std::shared_ptr<TLSConn> conn) {
  // The handshake gets as long as a request head: a client that connects
  // and stays silent is let go like one that never ends its head.
  if (handler->requestHeadTimeout() > base::Duration::zero()) {
    conn->setReadDeadline(base::Clock::now() + handler->requestHeadTimeout());
  }
  if (auto err = co_await conn->handshake(); err.failed()) {
    conn->close();
    co_return;
  }
  co_await handler->serveConn(std::move(conn));
}

// Only HTTP/1.1 is spoken here, so only it is offered to clients that ask.
int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                 void*) {
  static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Result<std::shared_ptr<ssl::context>> serverContext(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return Error::Format("open {}: {}", certFile, ec.message());
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return Error::Format("open {}: {}", keyFile, ec.message());
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), selectHTTP11, nullptr);
  return ctx;
}

}  // namespace

Task<Error> listenAndServe(std::string listenAddr, std::shared_ptr<ProxyHandler> handler) {
  auto ex = co_await asio::this_coro::executor;
  AcceptFunc onConn = [ex, handler](asio::ip::tcp::socket sock) {
    auto c = net::TCPConn::make(std::move(sock));
    // The connection's reads take no cancellation: closing it ends them.
    // Once the handler has stopped, the task is dropped and c with it.
    handler->connections().spawn(ex, endedByClosing(handler->serveConn(c)), [c] { c->close(); });
  };
  co_return co_await serveListener(std::move(listenAddr), std::move(onConn));
}

Task<Error> ListenAndServeTLS(std::string listenAddr, std::string certFile, std::string keyFile,
                              std::shared_ptr<ProxyHandler> handler) {
  auto ctx = serverContext(certFile, keyFile);
  if (!ctx) co_return ctx.error();
  auto ex = co_await asio::this_coro::executor;
  AcceptFunc onConn = [ex, handler, ctx = *ctx](asio::ip::tcp::socket sock) {
    auto c = TLSConn::make(std::move(sock), *ctx);
    handler->connections().spawn(ex, endedByClosing(serveTLS(handler, c)), [c] { c->close(); });
  };
  co_return co_await serveListener(std::move(listenAddr), std::move(onConn));
}

}  // namespace http
