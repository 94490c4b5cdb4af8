// The ACME protocol (RFC 8555) as a client: directory, nonces, account,
// orders, authorizations and challenges, finalization and the certificate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "acme/crypto.h"
#include "base/result.h"
#include "base/task.h"
#include "httpclient/client.h"

namespace acme {

using HTTPResponse = httpclient::Response;

inline constexpr const char* http01 = "http-01";
inline constexpr const char* tlsALPN01 = "tls-alpn-01";

// Answers challenges: makes the key authorization reachable for the
// validation server, and takes it away again.
class Solver {
 public:
  virtual ~Solver() = default;
  // The challenge types this solver answers, preferred first.
  virtual std::vector<std::string> types() const = 0;
  virtual base::Task<base::Error> present(const std::string& type, const std::string& domain, const std::string& token,
                                          const std::string& keyAuthorization) = 0;
  virtual void cleanUp(const std::string& type, const std::string& domain, const std::string& token) = 0;
};

struct Account {
  Key key;
  std::string url;  // the key id of signed requests
};

class Client {
 public:
  Client(std::string directoryURL, std::string rootsFile);

  // Registers the key (or finds the account it already has), agreeing to the
  // terms of service.
  base::Task<base::Result<Account>> account(Key key, std::string email);

  // Orders a certificate for the names, answers their challenges through the
  // solver and returns the PEM chain (leaf first) for certKey.
  base::Task<base::Result<std::string>> obtain(const Account& account, std::vector<std::string> names,
                                               const Key& certKey, Solver& solver);

 private:
  struct Directory {
    std::string newNonce, newAccount, newOrder;
  };
  base::Task<base::Error> loadDirectory();
  base::Task<base::Result<std::string>> nonce();
  // A signed POST (payload "" means POST-as-GET), retried with a fresh nonce
  // when the server reports a bad one. Error statuses come back as errors.
  base::Task<base::Result<HTTPResponse>> post(const Key& key, const std::string& kid, const std::string& url,
                                              const std::string& payload);
  base::Task<base::Error> authorize(const Account& account, const std::string& authzURL, Solver& solver);
  // Polls url until its status is no longer one of the pending ones.
  base::Task<base::Result<HTTPResponse>> poll(const Account& account, const std::string& url);

  std::string directoryURL_;
  // The exchange with the authority: its own roots added to the system's,
  // a time limit, no redirects, an https URL.
  base::Task<base::Result<HTTPResponse>> send(httpclient::Request req);

  // Null when the roots could not be loaded (httpErr_ says why): every
  // request then fails.
  std::shared_ptr<const httpclient::Client> http_;
  base::Error httpErr_;
  std::unique_ptr<Directory> dir_;
  std::string nonce_;
};

}  // namespace acme
