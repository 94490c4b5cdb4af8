// Keeps a certificate for each of a list of domains: loaded from storage
// while it is valid, otherwise obtained from the certificate authority, and
// renewed in the background when a third of its lifetime is left.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/crypto.h"
#include "acme/responders.h"
#include "base/result.h"
#include "base/task.h"

namespace acme {

struct ManagerConfig {
  std::vector<std::string> domains;
  std::string email;  // may be empty
  ResponderOptions responders;
  std::string directoryURL;
  std::string rootsFile;    // extra trusted roots for the authority ("" for none)
  std::string storageRoot;  // see defaultStorage()
  // First retry after a failed renewal; doubles up to maxBackoff.
  std::chrono::seconds minBackoff{60};
  std::chrono::seconds maxBackoff{6 * 3600};
};

struct ManagedCertificate {
  std::string domain;
  std::string chainPEM;
  std::string keyPEM;
  CertInfo info;
};

// When a certificate should be renewed: a third of its lifetime before it ends.
SysTime renewalTime(const CertInfo& info);

class Manager {
 public:
  Manager(boost::asio::any_io_executor ex, ManagerConfig cfg);
  static std::shared_ptr<Manager> create(boost::asio::any_io_executor ex, ManagerConfig cfg);
  ~Manager();

  // Called after a certificate has been replaced (set before manage()).
  void onChange(std::function<void()> f);

  // Has a certificate for every domain, in order, before returning; the first
  // failure is returned. On success renewal starts in the background.
  base::Task<base::Error> manage();

  // The current certificates, in the order of the domains.
  std::vector<ManagedCertificate> certificates() const;

  // Ends background renewal, a renewal under way included, and the
  // challenge responders, and waits for their end. It blocks: not from the
  // thread they run on.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace acme
