#include "cmd/certs/keypair_loader.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "file_text.h"
#include "gtest/gtest.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using testing_support::readText;
using testing_support::writeText;

class KeypairLoaderTest : public ::testing::Test {
 protected:
  struct Pair {
    std::string cert, key;
  };

  void SetUp() override {
    char tmpl[] = "/tmp/velmoric-certs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    a_ = generate("a");
    b_ = generate("b");
    certPath_ = (dir_ / "cert.pem").string();
    keyPath_ = (dir_ / "key.pem").string();
    writeText(certPath_, a_.cert);
    writeText(keyPath_, a_.key);
  }
  void TearDown() override {
    if (loader_) {
      // stop() waits for the watch, which needs the context run elsewhere.
      auto work = asio::make_work_guard(io_);
      std::thread runner([this] { io_.run(); });
      loader_->stop();
      work.reset();
      io_.stop();
      runner.join();
    }
    fs::remove_all(dir_);
  }

  Pair generate(const std::string& name) {
    auto cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN={0} "
        "-keyout {1}/{0}.key -out {1}/{0}.crt 2>/dev/null",
        name, dir_.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {readText(dir_ / (name + ".crt")), readText(dir_ / (name + ".key"))};
  }

  void start() {
    auto l = certs::newKeypairLoader(io_.get_executor(), certPath_, keyPath_, [this](const certs::LoaderRecord& r) {
      records_.push_back(std::string(r.message) + (r.field.empty() ? "" : " " + std::string(r.field)));
    });
    ASSERT_TRUE(l) << l.error().text();
    loader_ = *l;
  }

  std::string served() const { return loader_->current()->certChainPEM; }

  // Runs the watch until pred holds (bounded).
  bool runUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 200 && !pred(); ++i) io_.run_one_for(std::chrono::milliseconds(100));
    return pred();
  }
  long count(const std::string& rec) const { return std::count(records_.begin(), records_.end(), rec); }
  // Waits until a rewrite of the certificate made now has been handled, and so
  // every change before it.
  void settle() {
    auto n = count("Keypair successfully reloaded") + count("Failed to reload keypair error");
    writeText(certPath_, readText(certPath_));
    runUntil([&] { return count("Keypair successfully reloaded") + count("Failed to reload keypair error") > n; });
  }

  asio::io_context io_;
  fs::path dir_;
  Pair a_, b_;
  std::string certPath_, keyPath_;
  std::shared_ptr<certs::KeypairLoader> loader_;
  std::vector<std::string> records_;
};

TEST_F(KeypairLoaderTest, ServesThePairFromTheFiles) {
  start();
  auto get = loader_->getCertificateFunc();
  ASSERT_TRUE(get());
  EXPECT_EQ(get()->certChainPEM, a_.cert);
  EXPECT_EQ(get()->keyPEM, a_.key);
}

TEST_F(KeypairLoaderTest, BadPairsAreRefusedAtStart) {
  struct Case {
    const char* name;
    std::string cert, key;
  };
  const Case cases[] = {
      {"key of another certificate", a_.cert, b_.key},
      {"certificate is not PEM", "garbage", a_.key},
      {"key is empty", a_.cert, ""},
      {"key in place of the certificate", a_.key, a_.key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(certPath_, c.cert);
    writeText(keyPath_, c.key);
    EXPECT_FALSE(certs::newKeypairLoader(io_.get_executor(), certPath_, keyPath_, {}));
  }
  EXPECT_FALSE(certs::newKeypairLoader(io_.get_executor(), (dir_ / "missing.pem").string(), keyPath_, {}));
}

TEST_F(KeypairLoaderTest, RewrittenFilesAreServedOnceBothMatch) {
  start();
  writeText(certPath_, b_.cert);
  // The certificate alone does not match the old key: the old pair stays.
  ASSERT_TRUE(runUntil([&] { return count("Failed to reload keypair error") > 0; }));
  EXPECT_EQ(served(), a_.cert);
  writeText(keyPath_, b_.key);
  ASSERT_TRUE(runUntil([&] { return served() == b_.cert; }));
  EXPECT_EQ(loader_->current()->keyPEM, b_.key);
  EXPECT_TRUE(count("Keypair change detected, reloading... file"));
  EXPECT_TRUE(count("Keypair successfully reloaded"));
}

TEST_F(KeypairLoaderTest, BrokenReplacementKeepsThePreviousPair) {
  start();
  writeText(keyPath_, "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(runUntil([&] { return count("Failed to reload keypair error") > 0; }));
  settle();
  EXPECT_EQ(served(), a_.cert);
  EXPECT_EQ(loader_->current()->keyPEM, a_.key);
}

TEST_F(KeypairLoaderTest, FilesReplacedByNewOnesStayWatched) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& text)> replace;
  };
  const Case cases[] = {
      {"renamed over",
       [&](const std::string& path, const std::string& text) {
         writeText(dir_ / "tmp", text);
         fs::rename(dir_ / "tmp", path);
       }},
      {"deleted and created",
       [&](const std::string& path, const std::string& text) {
         fs::remove(path);
         writeText(path, text);
       }},
  };
  start();
  const Pair* next[] = {&b_, &a_};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].replace(certPath_, next[i]->cert);
    cases[i].replace(keyPath_, next[i]->key);
    ASSERT_TRUE(runUntil([&] { return served() == next[i]->cert && loader_->current()->keyPEM == next[i]->key; }));
    // And the new files are watched in turn.
    writeText(certPath_, next[1 - i]->cert);
    writeText(keyPath_, next[1 - i]->key);
    ASSERT_TRUE(runUntil([&] { return served() == next[1 - i]->cert; }));
    writeText(certPath_, next[i]->cert);
    writeText(keyPath_, next[i]->key);
    ASSERT_TRUE(runUntil([&] { return served() == next[i]->cert; }));
  }
}

}  // namespace
