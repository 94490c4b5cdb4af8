// Runs the built executable the way a user does and checks what it prints
// and how it exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

struct Options {
  std::map<std::string, std::string> env;
  fs::path cwd;
  bool checkUpdates = false;  // leave VELMORIC_NO_CHECK unset
};

// Runs program with args under a small, fixed environment; gives up after a
// minute.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const Options& opt = {}) {
  std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                         {"TZ", "UTC"},
                                         {"HOME", "/tmp"},
                                         // Never reach beyond this machine, whatever a test forgets.
                                         {"VELMORIC_UPDATE_URL", "http://127.0.0.1:9/"}};
  if (!opt.checkUpdates) env["VELMORIC_NO_CHECK"] = "1";
  for (const auto& [k, v] : opt.env) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (open > 0) kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

Options in(fs::path cwd, std::map<std::string, std::string> env = {}) {
  Options o;
  o.cwd = std::move(cwd);
  o.env = std::move(env);
  return o;
}

Outcome run(const std::vector<std::string>& args, const Options& opt = {}) {
  return runProgram(VELMORIC_EXE, args, opt);
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("velmoric-cli-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir / name;
    std::ofstream(p) << text;
    return p.string();
  }

  fs::path dir;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(CliTest, VersionAndHelpEndWithStatusZeroBeforeThePreparation) {
  for (const char* flag : {"--version", "-v", "-version"}) {
    // --license would end the preparation with the licence; it must not run.
    auto o = run({flag, "--license"});
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_TRUE(o.out.starts_with("velmoric version ")) << o.out;
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
    EXPECT_FALSE(has(o.out, "MIT License"));
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(has(help.out, "A TCP/UDP relay & SOCKS5/HTTP proxy tool optimized for poor network environments"));
  EXPECT_TRUE(has(help.out, "\nVersion:\t"));
  EXPECT_TRUE(has(help.out, "./velmoric server --config /etc/velmoric.json"));
  auto client = help.out.find("client"), server = help.out.find("server "), completion = help.out.find("completion"),
       helpCmd = help.out.find("\n  help");
  EXPECT_TRUE(client < server && server < completion && completion < helpCmd) << help.out;

  auto sub = run({"server", "-h", "--license"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_TRUE(has(sub.out, "Run as server mode"));
  EXPECT_FALSE(has(sub.out, "MIT License"));
}

TEST_F(CliTest, RejectedCommandLinesEndWithStatusOneAndTheErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string errorLine;
  };
  const Case cases[] = {
      {{"foo"}, "Error: unknown command \"foo\" for \"velmoric\"\n"},
      {{"--bogus", "server"}, "Error: The following argument was not expected: --bogus\n"},
      {{"--log-ipv4-mask=abc", "server"}, "Error: --log-ipv4-mask: invalid unsigned number \"abc\"\n"},
      {{"server", "--no-check=maybe"}, "Error: --no-check: invalid boolean value \"maybe\"\n"},
      {{"completion", "--license"}, "Error: shell is required\n"},
      {{"completion", "tcsh", "--license"}, "Error: shell: tcsh not in {bash,zsh,fish,powershell}\n"},
      {{"completion", "bash", "zsh"}, "Error: The following argument was not expected: zsh\n"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_TRUE(o.err.ends_with(c.errorLine)) << o.err;
    EXPECT_EQ(o.out, "") << c.args[0];  // no preparation, no licence, no log
  }
  EXPECT_TRUE(has(run({"foo"}).err, "Run 'velmoric --help' for usage."));
}

TEST_F(CliTest, ConfigurationFailuresAreFatalRecords) {
  const std::string bad = write("server.json5", "{listen: ':443'}");
  const std::string syntax = write("client.json5", "{server: 'a:1',\n  up_mbps: }");
  const std::string good = write("ok.json5", "{server: 'a:1', up_mbps: 10, down_mbps: 10, socks5: {listen: ':1080'}}");
  const std::string badServer = "[FATA] [file:" + bad +
                                "] [error:ACME domain or TLS cert not provided] \x1b[0m"
                                "Failed to parse server configuration\n";
  struct Case {
    std::vector<std::string> args;
    std::string record;  // in what the process wrote
  };
  const Case cases[] = {
      {{"-config", bad, "server"}, badServer},
      {{"-c", bad, "server", "ignored-word"}, badServer},
      {{"server", "--config=" + bad}, badServer},
      {{"client", "--config", syntax},
       "[error:json5: line 2, column 12: invalid character '}' looking for beginning of value] "
       "\x1b[0mFailed to parse client configuration\n"},
      // Without a command the client runs, with ./config.json.
      {{},
       "[FATA] [file:./config.json] [error:open ./config.json: No such file or directory] "
       "\x1b[0mFailed to read configuration\n"},
      {{"client", "-c", good}, "Client configuration loaded"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args, in(dir));
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_TRUE(has(o.out, c.record)) << o.out;
  }
}

TEST_F(CliTest, SettingsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string wantFile;
  };
  const Case cases[] = {
      {{{"CONFIG", "from-config"}, {"VELMORIC_CONFIG", "from-velmoric"}}, {"server"}, "from-config"},
      {{{"CONFIG", ""}, {"VELMORIC_CONFIG", "from-velmoric"}}, {"server"}, "from-velmoric"},
      {{{"CONFIG", "from-config"}, {"VELMORIC_CONFIG", "from-velmoric"}}, {"server", "-c", "from-flag"}, "from-flag"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args, in(dir, c.env));
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.out, "[file:" + c.wantFile + "]")) << o.out;
  }

  auto json = run({"server"}, in(dir, {{"LOGGING_FORMATTER", "JSON"}, {"VELMORIC_LOG_TIMESTAMP", "2006"}}));
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(
      json.out.starts_with("{\"error\":\"open ./config.json: No such file or directory\","
                           "\"file\":\"./config.json\",\"level\":\"fatal\","
                           "\"msg\":\"Failed to read configuration\",\"time\":\"20"))
      << json.out;

  // Fatal at panic level: nothing written, still status 1.
  auto quiet = run({"server"}, in(dir, {{"LOG-LEVEL", "panic"}}));
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
}

// "--key=" is the key with an empty value: it neither takes the next word as
// its value nor misses one at the end.
TEST_F(CliTest, EmptyValueAfterEqualsSign) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--config=", "server"}, {"-config=", "server"}, {"server", "--config="}}) {
    auto o = run(args, in(dir));
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(has(o.out,
                    "[FATA] [file:] [error:open : No such file or directory] \x1b[0m"
                    "Failed to read configuration\n"))
        << o.out << o.err;
  }
  // An empty time-stamp layout falls back to the formatter's own.
  auto o = run({"server", "--config", "/nonexistent", "--log-timestamp="});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(has(o.out, "Failed to read configuration")) << o.out;
  std::string month = o.out.substr(0, 4);
  EXPECT_TRUE(month.size() == 4 && std::isupper(static_cast<unsigned char>(month[0])) && month[3] == ' ') << o.out;
  // A value after the sign is the value as before.
  auto kept = run({"server", "--config=/nonexistent"});
  EXPECT_TRUE(has(kept.out, "[file:/nonexistent]")) << kept.out;
}

TEST_F(CliTest, LicenceEndsTheProcessWithStatusZero) {
  for (auto args : std::vector<std::vector<std::string>>{{"server", "--license", "--config", "/nonexistent"},
                                                         {"help", "--license"}}) {
    Options checking;
    checking.checkUpdates = true;
    auto o = run(args, checking);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out.starts_with("MIT License\n\nCopyright (c) 2026 The velmoric developers\n")) << o.out;
    EXPECT_TRUE(o.out.ends_with("SOFTWARE.\n"));
  }
  auto env = run({"server"}, in("", {{"LICENSE", "true"}}));
  EXPECT_EQ(env.status, 0);
  EXPECT_TRUE(env.out.starts_with("MIT License"));
}

TEST_F(CliTest, HelpCommandPrintsHelpForATopic) {
  auto o = run({"help", "client"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(has(o.out, "Run as client mode"));
  EXPECT_TRUE(has(o.out, "./velmoric client --config /etc/velmoric/client.json"));
  auto c = run({"help", "completion"});
  EXPECT_TRUE(has(c.out, "$ velmoric completion zsh > \"${fpath[1]}/_velmoric\""));
}

bool haveShell(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

TEST_F(CliTest, CompletionScriptsLoadInRealShells) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto o = run({"completion", shell});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(has(o.out, "velmoric")) << shell;
    write(std::string("script.") + shell, o.out);
  }
  std::string script = (dir / "script.").string();

  if (!haveShell("/bin/bash")) GTEST_SKIP() << "bash missing";
  auto b = runProgram("/bin/bash", {"-c", "source " + script +
                                              "bash && COMP_WORDS=(velmoric se) COMP_CWORD=1 && "
                                              "__velmoric_complete && echo \"${COMPREPLY[*]}\" && "
                                              "COMP_WORDS=(velmoric completion '') COMP_CWORD=2 && "
                                              "__velmoric_complete && echo \"${COMPREPLY[*]}\" && "
                                              "COMP_WORDS=(velmoric server --log-f) COMP_CWORD=2 && "
                                              "__velmoric_complete && echo \"${COMPREPLY[*]}\""});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(b.out, "server\nbash zsh fish powershell\n--log-format\n");

  if (!haveShell("/usr/bin/zsh") && !haveShell("/bin/zsh")) GTEST_SKIP() << "zsh missing";
  auto z = runProgram(
      haveShell("/usr/bin/zsh") ? "/usr/bin/zsh" : "/bin/zsh",
      {"-f", "-c", "autoload -U compinit && compinit -u -D && source " + script + "zsh && print ${_comps[velmoric]}"});
  EXPECT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(z.err, "");
  EXPECT_EQ(z.out, "_velmoric\n");

  if (!haveShell("/usr/bin/fish")) GTEST_SKIP() << "fish missing";
  auto f = runProgram("/usr/bin/fish", {"--no-config", "-c",
                                        "source " + script +
                                            "fish; complete -C'velmoric se'; "
                                            "complete -C'velmoric completion '; "
                                            "complete -C'velmoric server --log-l'"});
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.out, "server\tRun as server mode\nbash\nfish\npowershell\nzsh\n--log-level\tlog level\n");
}

}  // namespace
