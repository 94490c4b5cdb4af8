/*
 * Tests downloadMMDB and loadMMDBReader against TestServer, a loopback FakeHTTPServer with fixed
 * routes that runs on the fixture's io_context. runTask drives each call on that context until it
 * finishes. DownloadTest builds a country database, keeps its bytes in db_ and deletes the source
 * file, so the temporary directory holds only what a download leaves there. The tests check that
 * only a complete success body is stored, that redirects are followed, that failures leave no file
 * behind, that HTTPS checks both trust and host name, and that the loader downloads only when the
 * file is absent.
 */
#include "cmd/geoip/mmdb.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include <stdlib.h>

#include "file_text.h"
#include "geoip/country_db.h"
#include "support/fake_http_server.h"
#include "support/program.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing_support::runTask;

using testing_support::readText;

// A loopback HTTP server with fixed routes, run on the test's io_context.
class TestServer {
 public:
  // With tls set the server speaks HTTPS with that context.
  TestServer(asio::io_context& io, std::string db, asio::ssl::context* tls = nullptr)
      : db_(std::move(db)),
        server_(
            io, [this](const Request& r) { return answer(r.target); }, tls) {}
  // The host can be changed so the HTTPS test can reach the same server as "localhost", a name its
  // certificate does not cover.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const { return server_.url(path, host); }
  // Counts the requests received so far, which shows whether the loader downloaded.
  int requests() const { return static_cast<int>(server_.seen.size()); }

 private:
  using Request = testing_support::FakeHTTPServer::Request;

  // extra must end with CRLF itself, as the Location header from location() does.
  static std::string response(std::string_view status, std::string_view body, std::string_view extra = "") {
    return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\n\r\n{}", status, extra, body.size(), body);
  }
  static std::string location(std::string_view to) { return fmt::format("Location: {}\r\n", to); }

  // /moved-absolute redirects to the absolute URL of /moved, which redirects again to /db, so
  // success needs two hops. /loop redirects to itself without end, and any other path gets a 404.
  std::string answer(const std::string& target) const {
    // Promises more than it sends, then hangs up.
    if (target == "/cut") return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + db_.substr(0, 100);
    if (target == "/db") return response("200 OK", db_);
    if (target == "/moved") return response("302 Found", "", location("/db"));
    if (target == "/moved-absolute") return response("301 Moved Permanently", "", location(url("/moved")));
    if (target == "/loop") return response("307 Temporary Redirect", "", location("/loop"));
    return response("404 Not Found", "<html><body>404 page not found</body></html>");
  }

  // db_ is declared first, so it exists before the server whose handler reads it and outlives it.
  std::string db_;
  testing_support::FakeHTTPServer server_;
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto src = dir_.path() / "source.mmdb";
    ASSERT_TRUE(testing_support::makeCountryDB(src.string()));
    db_ = readText(src);
    // Removing the source keeps filesInDir limited to what downloads create.
    fs::remove(src);
    // server_ is optional so it can be built only after db_ has been filled.
    server_.emplace(io_, db_);
  }

  std::vector<std::string> filesInDir() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    return out;
  }

  testing_support::TempDir dir_;
  asio::io_context io_;
  std::string db_;
  std::optional<TestServer> server_;
};

TEST_F(DownloadTest, StoresOnlyACompleteSuccessfulBody) {
  struct Case {
    const char* name;
    const char* route;
    bool ok;
  } cases[] = {
      {"success", "/db", true},
      {"relative redirect", "/moved", true},
      {"absolute redirect to a redirect", "/moved-absolute", true},
      {"not found", "/missing", false},
      {"body cut short", "/cut", false},
      {"redirect loop", "/loop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_.path() / "country.mmdb";
    // Removing the target first keeps a file from an earlier case from passing as a download.
    fs::remove(path);
    auto err = runTask(io_, geoip::downloadMMDB(path.string(), server_->url(c.route)));
    if (c.ok) {
      ASSERT_FALSE(err.failed()) << err.text();
      EXPECT_EQ(readText(path), db_);
      auto reader = geoip::Reader::open(path.string());
      ASSERT_TRUE(reader) << reader.error().text();
      EXPECT_EQ(*(*reader)->countryISOCode(asio::ip::make_address("1.2.3.4")), "DE");
    } else {
      EXPECT_TRUE(err.failed());
      // Neither the database nor a temporary file is left behind.
      EXPECT_EQ(filesInDir(), std::vector<std::string>{});
    }
  }
}

// The old file survives because a failed download never replaces it.
TEST_F(DownloadTest, FailedDownloadKeepsTheExistingFile) {
  auto path = dir_.path() / "country.mmdb";
  std::ofstream(path) << "previous";
  EXPECT_TRUE(runTask(io_, geoip::downloadMMDB(path.string(), server_->url("/missing"))).failed());
  EXPECT_EQ(readText(path), "previous");
}

TEST_F(DownloadTest, MissingDirectoryFailsWithTheFileSystemsError) {
  auto path = (dir_.path() / "no-such-dir" / "country.mmdb").string();
  auto err = runTask(io_, geoip::downloadMMDB(path, server_->url("/db")));
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.code(), std::errc::no_such_file_or_directory);
  // The error text has the form "open <path>: <system message>".
  EXPECT_EQ(err.text(), "open " + path + ": No such file or directory");
}

// The certificate lists only IP 127.0.0.1. The first try fails as self-signed. Once SSL_CERT_FILE
// names the certificate, a redirect over HTTPS succeeds, and asking for localhost fails as a name
// mismatch.
TEST_F(DownloadTest, HTTPSTrustsOnlyTheSystemStoreAndChecksTheName) {
  // A self-signed certificate for 127.0.0.1, trusted only when the test
  // points OpenSSL's default store at it.
  auto cert = (dir_.path() / "cert.pem").string(), key = (dir_.path() / "key.pem").string();
  ASSERT_TRUE(testing_support::runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                                           "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(cert);
  tls.use_private_key_file(key, asio::ssl::context::pem);
  TestServer https(io_, db_, &tls);
  auto path = dir_.path() / "country.mmdb";

  auto err = runTask(io_, geoip::downloadMMDB(path.string(), https.url("/db")));
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find("failed to verify certificate: self-signed certificate"), std::string::npos) << err.text();
  EXPECT_FALSE(fs::exists(path));

  // The previous value is saved so the environment can be restored for the tests that follow.
  const char* previous = ::getenv("SSL_CERT_FILE");
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  err = runTask(io_, geoip::downloadMMDB(path.string(), https.url("/moved")));
  EXPECT_FALSE(err.failed()) << err.text();
  EXPECT_EQ(readText(path), db_);

  // Trusted, but issued for another name.
  fs::remove(path);
  err = runTask(io_, geoip::downloadMMDB(path.string(), https.url("/db", "localhost")));
  EXPECT_NE(err.text().find("failed to verify certificate: hostname mismatch"), std::string::npos) << err.text();
  EXPECT_FALSE(fs::exists(path));
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

struct LogRecord {
  std::string message;
  geoip::LogFields fields;
  // The defaulted equality lets whole vectors of records be compared at once.
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

TEST_F(DownloadTest, LoaderDownloadsOnlyWhenTheFileIsMissing) {
  auto path = (dir_.path() / "country.mmdb").string();
  std::vector<LogRecord> logs;
  auto log = [&](std::string_view m, const geoip::LogFields& f) { logs.push_back({std::string(m), f}); };

  // The file is absent, so the loader downloads it once and logs the two records, the second
  // carrying the file path.
  auto reader = runTask(io_, geoip::loadMMDBReader(path, server_->url("/db"), log));
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(server_->requests(), 1);
  EXPECT_EQ(logs, (std::vector<LogRecord>{{"GeoLite2 database not found, downloading...", {}},
                                          {"GeoLite2 database downloaded", {{"file", path}}}}));

  // Present now: opened as it is, without a download or a record.
  logs.clear();
  reader = runTask(io_, geoip::loadMMDBReader(path, server_->url("/db"), log));
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(server_->requests(), 1);
  EXPECT_TRUE(logs.empty());
}

// A 404 creates no file, so each of the two starts sends a new request.
TEST_F(DownloadTest, LoaderFailures) {
  // A failed download creates nothing, so the next start tries again.
  auto path = (dir_.path() / "country.mmdb").string();
  for (int start = 1; start <= 2; ++start) {
    auto reader = runTask(io_, geoip::loadMMDBReader(path, server_->url("/missing")));
    EXPECT_FALSE(reader);
    EXPECT_EQ(server_->requests(), start);
    EXPECT_FALSE(fs::exists(path));
  }

  // A status query that fails for another reason than absence is returned.
  auto file = dir_.path() / "plain";
  std::ofstream(file) << "x";
  // The parent path is a regular file, so the status check fails with not_a_directory and no
  // request is sent.
  auto under = (file / "country.mmdb").string();
  auto reader = runTask(io_, geoip::loadMMDBReader(under, server_->url("/db")));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().code(), std::errc::not_a_directory);
  EXPECT_EQ(server_->requests(), 2);

  // A present file that is not a database fails at the open.
  std::ofstream(path) << "<html></html>";
  // An existing file that is not a database fails at the open, with no download.
  EXPECT_FALSE(runTask(io_, geoip::loadMMDBReader(path, server_->url("/db"))));
  EXPECT_EQ(server_->requests(), 2);
}

}  // namespace
