// Every configuration file shipped under examples/ must start: the README
// tells users to copy them. Each directory's server file is started with a
// test certificate and a loopback address, then each client file of the same
// directory against it, with its entry points moved to free loopback ports.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "file_text.h"
#include "free_port.h"
#include "json5/json5.h"
#include "temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// A loopback address free for TCP and UDP alike.
std::string loopback() { return "127.0.0.1:" + std::to_string(testing_support::freePort()); }

// The running program, its JSON log records read back by message; stopped
// and checked when it goes.
class Program {
 public:
  Program(const std::string& mode, const std::string& config, const std::string& log)
      : proc_({VELMORIC_EXE, mode, "-c", config},
              {"PATH=/usr/bin:/bin", "HOME=/tmp", "VELMORIC_NO_CHECK=1", "VELMORIC_LOG_FORMAT=json",
               "VELMORIC_LOG_LEVEL=debug", "VELMORIC_MMDB_URL=http://127.0.0.1:9/"},
              log) {}

  std::string output() const { return proc_.log(); }

  std::vector<json::object> records() const {
    std::vector<json::object> out;
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }

  std::size_t count(std::string_view msg) const {
    std::size_t n = 0;
    for (const auto& r : records()) {
      if (auto* m = r.if_contains("msg"); m && m->is_string() && m->as_string() == msg) ++n;
    }
    return n;
  }

  // Polls the log until the record has appeared n times; false when the
  // process ends first or after a generous limit.
  bool waitFor(std::string_view msg, std::size_t n = 1) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(msg) >= n) return true;
      if (!proc_.running()) return count(msg) >= n;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool running() { return proc_.running(); }

 private:
  testing_support::CheckedProcess proc_;
};

class ExamplesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testing_support::TempDir();
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout " +
        certs_->file("key.pem") + " -out " + certs_->file("cert.pem") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  static json::object load(const fs::path& file) {
    auto v = json5::parse(testing_support::readText(file));
    EXPECT_TRUE(v) << file << ": " << v.error().text();
    if (!v || !v->is_object()) return {};
    return v->as_object();
  }

  // The server file on the test certificate and a free loopback port.
  std::string ServerConfig(json::object c, const std::string& listen, const std::string& name) {
    c["listen"] = listen;
    c["cert"] = certs_->file("cert.pem");
    c["key"] = certs_->file("key.pem");
    if (c.contains("prometheus_listen")) c["prometheus_listen"] = loopback();
    return write(name, c);
  }

  // The client file against that server, trusting the test certificate, its
  // entry points on free loopback ports. Returns the "up" records to expect.
  std::string ClientConfig(json::object c, const std::string& server, const std::string& name,
                           std::map<std::string, std::size_t>& up) {
    c["server"] = server;
    c["server_name"] = "localhost";
    c["ca"] = certs_->file("cert.pem");
    c.erase("insecure");
    // Each entry point's key and the record that says it is up.
    for (auto [key, record] :
         {std::pair{"socks5", "SOCKS5 server up and running"}, std::pair{"http", "HTTP server up and running"},
          std::pair{"relay_tcp", "TCP relay up and running"}, std::pair{"relay_udp", "UDP relay up and running"},
          std::pair{"tproxy_tcp", "TCP TProxy up and running"}, std::pair{"tproxy_udp", "UDP TProxy up and running"},
          std::pair{"redirect_tcp", "TCP Redirect up and running"}}) {
      auto* v = c.if_contains(key);
      if (!v || !v->is_object() || !v->as_object().contains("listen")) continue;
      v->as_object()["listen"] = loopback();
      ++up[record];
    }
    for (auto [key, record] :
         {std::pair{"relay_tcps", "TCP relay up and running"}, std::pair{"relay_udps", "UDP relay up and running"}}) {
      auto* v = c.if_contains(key);
      if (!v || !v->is_array()) continue;
      for (auto& entry : v->as_array()) {
        entry.as_object()["listen"] = loopback();
        ++up[record];
      }
    }
    return write(name, c);
  }

  std::string write(const std::string& name, const json::object& c) {
    std::string path = dir_.file(name);
    testing_support::writeText(path, json::serialize(c));
    return path;
  }

  testing_support::TempDir dir_;

 private:
  static testing_support::TempDir* certs_;
};

testing_support::TempDir* ExamplesTest::certs_ = nullptr;

TEST_F(ExamplesTest, EveryShippedFileStarts) {
  // Files by directory: the server files (they have "listen") and the client
  // files (they have "server").
  std::map<fs::path, std::pair<std::vector<fs::path>, std::vector<fs::path>>> dirs;
  for (const auto& e : fs::recursive_directory_iterator(VELMORIC_EXAMPLES)) {
    if (!e.is_regular_file()) continue;
    ASSERT_TRUE(e.path().extension() == ".json5" || e.path().extension() == ".json")
        << e.path() << ": an example this test does not know how to start";
    auto c = load(e.path());
    if (c.contains("listen")) {
      dirs[e.path().parent_path()].first.push_back(e.path());
    } else {
      ASSERT_TRUE(c.contains("server")) << e.path() << " is neither a server nor a client file";
      dirs[e.path().parent_path()].second.push_back(e.path());
    }
  }
  ASSERT_FALSE(dirs.empty());

  int n = 0;
  for (const auto& [dir, files] : dirs) {
    const auto& [servers, clients] = files;
    ASSERT_EQ(servers.size(), 1u) << dir << ": each directory holds one server file for its clients";
    SCOPED_TRACE(servers[0].string());
    std::string listen = loopback();
    ++n;
    Program server("server", ServerConfig(load(servers[0]), listen, "server" + std::to_string(n) + ".json"),
                   dir_.file("server" + std::to_string(n) + ".log"));
    ASSERT_TRUE(server.waitFor("Server up and running")) << server.output();

    for (const auto& file : clients) {
      SCOPED_TRACE(file.string());
      ++n;
      std::map<std::string, std::size_t> up;
      Program client("client", ClientConfig(load(file), listen, "client" + std::to_string(n) + ".json", up),
                     dir_.file("client" + std::to_string(n) + ".log"));
      ASSERT_TRUE(client.waitFor("Connected")) << client.output() << "\n--- server\n" << server.output();
      for (const auto& [record, count] : up) {
        EXPECT_TRUE(client.waitFor(record, count)) << record << "\n" << client.output();
      }
      EXPECT_TRUE(client.running()) << client.output();
    }
    EXPECT_TRUE(server.running()) << server.output();
  }
}

}  // namespace
