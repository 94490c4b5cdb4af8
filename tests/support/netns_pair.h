// Two network namespaces joined by a veth pair, for the privileged carriers:
// "a" (10.77.0.1, fd77::1) and "b" (10.77.0.2, fd77::2), both with loopback
// up. Names carry "faketcp" and a random suffix; both are removed when the object goes,
// also when the test fails. An event loop runs inside each namespace, so
// every socket, and every program its tasks start, lives there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "in_namespace.h"
#include "program.h"

namespace testing_support {

inline std::string randomSuffix() {
  std::random_device rd;
  const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 6; ++i) s += hex[rd() % 16];
  return s;
}

// An io_context run by one thread that lives in a namespace.
class NamespaceLoop {
 public:
  explicit NamespaceLoop(std::string ns) : guard_(ctx_.get_executor()) {
    thread_ = std::thread([this, ns = std::move(ns)] {
      InNamespace in(ns);
      if (in.entered) ctx_.run();
    });
  }
  ~NamespaceLoop() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  template <class T>
  T run(base::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return fut.get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

struct NamespacePair {
  NamespacePair() {
    const auto id = randomSuffix();
    // Interface names have at most 15 characters.
    const std::string va = "faketcpa" + id, vb = "faketcpb" + id;
    a = "faketcp-a-" + id;
    b = "faketcp-b-" + id;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a},
        {"ip", "netns", "add", b},
        {"ip", "-n", a, "link", "add", va, "type", "veth", "peer", "name", vb, "netns", b},
        {"ip", "-n", a, "addr", "add", "10.77.0.1/24", "dev", va},
        {"ip", "-n", b, "addr", "add", "10.77.0.2/24", "dev", vb},
        // Without duplicate-address detection the addresses are usable at once.
        {"ip", "-n", a, "addr", "add", "fd77::1/64", "dev", va, "nodad"},
        {"ip", "-n", b, "addr", "add", "fd77::2/64", "dev", vb, "nodad"},
        {"ip", "-n", a, "link", "set", "lo", "up"},
        {"ip", "-n", a, "link", "set", va, "up"},
        {"ip", "-n", b, "link", "set", "lo", "up"},
        {"ip", "-n", b, "link", "set", vb, "up"},
    };
    vethA = va;
    vethB = vb;
    for (const auto& s : steps) {
      if (!testing_support::runProgram(s)) return;
    }
    ready = true;
  }
  ~NamespacePair() {
    testing_support::runProgram({"ip", "netns", "del", a}, testing_support::Output::discarded);
    testing_support::runProgram({"ip", "netns", "del", b}, testing_support::Output::discarded);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Runs a command inside a namespace; true on exit status 0.
  static bool in(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return testing_support::runProgram(std::move(argv), testing_support::Output::discarded);
  }

  std::string a, b, vethA, vethB;
  bool ready = false;
};

}  // namespace testing_support
