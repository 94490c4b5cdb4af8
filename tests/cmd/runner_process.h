// The real executable run as a client or server from a configuration file,
// writing JSON records at level debug; stopped and checked when the object
// goes (see testing_support::stopChecked).
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"

namespace cmdtest {

// The records the process wrote (JSON lines), by message.
struct Records {
  std::vector<boost::json::object> all;

  explicit Records(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (!ec && v.is_object()) all.push_back(v.as_object());
    }
  }
  std::optional<boost::json::object> find(std::string_view msg) const {
    for (const auto& r : all) {
      if (auto* m = r.if_contains("msg"); m && m->is_string() && m->as_string() == msg) return r;
    }
    return std::nullopt;
  }
};

// A field's text; "<absent>" when the record has none.
inline std::string field(const boost::json::object& r, const char* key) {
  auto* v = r.if_contains(key);
  if (!v) return "<absent>";
  return v->is_string() ? std::string(v->as_string()) : boost::json::serialize(*v);
}

// `velmoric <mode> -c <config>` with its output in a file.
class RunnerProcess {
 public:
  // prefix: a program that runs the executable (prlimit with its options);
  // env: more variables of the form NAME=value.
  RunnerProcess(const std::string& mode, const std::string& config, std::string logPath,
                std::vector<std::string> prefix = {}, std::vector<std::string> env = {})
      : proc_(withPrefix(std::move(prefix), {VELMORIC_EXE, mode, "-c", config}), environment(std::move(env), logPath),
              logPath) {}

  std::string output() const { return proc_.log(); }
  Records records() const { return Records(output()); }

  // Polls the output until it holds the record; false after the limit or
  // when the process has ended without it.
  bool waitFor(std::string_view msg, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (records().find(msg)) return true;
      if (exitStatus(std::chrono::seconds(0))) return records().find(msg).has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool signal(int sig) { return proc_.signal(sig); }

  // The exit status once the process has ended within the limit.
  std::optional<int> exitStatus(std::chrono::seconds limit) { return proc_.exitStatus(limit); }

 private:
  static std::vector<std::string> withPrefix(std::vector<std::string> prefix, const std::vector<std::string>& argv) {
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
  }

  static std::vector<std::string> environment(std::vector<std::string> extra, const std::string& logPath) {
    std::vector<std::string> env{
        "PATH=/usr/bin:/bin", "HOME=/tmp", "VELMORIC_NO_CHECK=1", "VELMORIC_LOG_FORMAT=json",
        "VELMORIC_LOG_LEVEL=debug",
        // Never reach beyond this machine, whatever a test forgets.
        "VELMORIC_MMDB_URL=http://127.0.0.1:9/", "VELMORIC_ACME_DIRECTORY=https://127.0.0.1:9/directory",
        "VELMORIC_ACME_STORAGE=" + std::filesystem::path(logPath).parent_path().string() + "/acme"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  testing_support::CheckedProcess proc_;
};

}  // namespace cmdtest
