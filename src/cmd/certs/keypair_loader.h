// The server's certificate and key from PEM files, reloaded when either file
// changes so that renewed certificates reach new connections without a
// restart. A reload that fails keeps the pair in service.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "base/task_group.h"
#include "quic/quic.h"

namespace certs {

// A record for the server log: message text and at most one field.
struct LoaderRecord {
  bool error = false;  // error level, else info
  std::string_view message;
  std::string_view field;  // "" for none
  std::string value;
};
using LoaderLogFunc = std::function<void(const LoaderRecord&)>;

// Reads and checks a pair: the certificate chain and the key must parse and
// the key must belong to the first certificate.
base::Result<std::shared_ptr<const quic::CertifiedKey>> loadKeypair(const std::string& certPath,
                                                                    const std::string& keyPath);

class KeypairLoader : public std::enable_shared_from_this<KeypairLoader> {
 public:
  ~KeypairLoader();

  // Loads the pair again; on failure the current pair stays.
  base::Error load();
  // The certificate callback for the TLS settings; never fails.
  std::function<std::shared_ptr<const quic::CertifiedKey>()> getCertificateFunc() const;
  std::shared_ptr<const quic::CertifiedKey> current() const { return cert_.load(); }
  // Stops watching and waits for the watch to end: no reload and no record
  // follows. It blocks: not from the thread the watch runs on.
  void stop();

  struct Watch;
  KeypairLoader(std::string certPath, std::string keyPath, LoaderLogFunc log);

 private:
  friend base::Result<std::shared_ptr<KeypairLoader>> newKeypairLoader(boost::asio::any_io_executor, std::string,
                                                                       std::string, LoaderLogFunc);
  std::atomic<std::shared_ptr<const quic::CertifiedKey>> cert_;
  std::string certPath_, keyPath_;
  LoaderLogFunc log_;
  std::shared_ptr<Watch> watch_;
  base::TaskGroup tasks_;  // the watch
};

// Loads the pair and starts watching both files (and the directories holding
// them, so a file replaced by a new one stays watched) on ex. Without a log
// function the records go to processLogger().
base::Result<std::shared_ptr<KeypairLoader>> newKeypairLoader(boost::asio::any_io_executor ex, std::string certPath,
                                                              std::string keyPath, LoaderLogFunc log = {});

}  // namespace certs
