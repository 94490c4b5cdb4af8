#include "cmd/orderly_end.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <thread>

#include "conns/faketcp/tcp_conn.h"
#include "logging/logger.h"

namespace cmd {

void deleteFakeTCPRulesOnExit() {
  processLogger().setBeforeFatalExit(&faketcp::removeAppendedRules);
  std::thread([] {
    boost::asio::io_context io;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      faketcp::removeAppendedRules();
      // The process still ends by the signal, as it would have without us.
      std::signal(sig, SIG_DFL);
      std::raise(sig);
    });
    io.run();
  }).detach();
}

}  // namespace cmd
