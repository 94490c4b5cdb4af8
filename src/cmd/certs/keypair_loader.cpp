/*
 * Keeps a GnuTLS-checked certificate and key in an atomic pointer that TLS callbacks read, and
 * refreshes it when inotify reports a change. newKeypairLoader loads once, watches both files and
 * their directories, and spawns watchLoop on a strand. watchLoop reads event batches, and
 * handleEvents decodes them, re-adding file watches and calling load(). stop() ends the task
 * group, whose cleanup closes the descriptor and so ends the loop.
 */
#include "cmd/certs/keypair_loader.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "base/file.h"
#include "logging/logger.h"

namespace certs {

namespace asio = boost::asio;
using base::Error;
using base::Result;

namespace {

Error errnoError(int err) { return Error::FromCode(std::error_code(err, std::system_category())); }

// The pair is accepted as the TLS library will use it: both parse and the key
// matches the leaf certificate.
Error checkPair(const std::string& cert, const std::string& key) {
  gnutls_certificate_credentials_t cred;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) return Error::New(gnutls_strerror(rc));
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                   static_cast<unsigned>(cert.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())), static_cast<unsigned>(key.size())};
  // This parses both texts and fails when the key does not match the first certificate; the
  // credentials serve only this test and are freed before rc is checked.
  int rc = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_certificate_free_credentials(cred);
  if (rc < 0) return Error::Format("tls: {}", gnutls_strerror(rc));
  return {};
}

std::string dirOf(const std::string& path) {
  auto d = std::filesystem::path(path).parent_path().string();
  // A bare name such as cert.pem has an empty parent, so its directory watch goes on the working
  // directory.
  return d.empty() ? "." : d;
}

std::string baseOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Changes to the file's own inode: writes, attribute changes such as a touch, and a move or
// delete.
constexpr std::uint32_t fileMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
// New entries made by creation or by rename; IN_ONLYDIR makes the add fail unless the path is a
// directory.
constexpr std::uint32_t dirMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

Result<std::shared_ptr<const quic::CertifiedKey>> loadKeypair(const std::string& certPath, const std::string& keyPath) {
  auto cert = base::readFile(certPath);
  if (!cert) return cert.error();
  auto key = base::readFile(keyPath);
  if (!key) return key.error();
  // Nothing is returned unless the pair passes, so load() never installs a pair that fails this
  // check.
  if (auto e = checkPair(*cert, *key); e.failed()) return e;
  return std::make_shared<const quic::CertifiedKey>(quic::CertifiedKey{std::move(*cert), std::move(*key)});
}

struct KeypairLoader::Watch {
  explicit Watch(asio::any_io_executor ex, int fd) : fd(ex, fd) {}
  asio::posix::stream_descriptor fd;
  std::map<int, std::string> files;              // file watches: descriptor to path
  // Both paths may share one entry, because adding a watch on a directory that is already watched
  // returns its existing descriptor.
  std::map<int, std::vector<std::string>> dirs;  // directory watches: our paths in it

  Error addFile(const std::string& path) {
    int wd = inotify_add_watch(fd.native_handle(), path.c_str(), fileMask);
    if (wd < 0) return errnoError(errno).wrap(path);
    files[wd] = path;
    return {};
  }
  // A file replaced by creating or renaming a new one in its place is only
  // seen by a watch on its directory.
  void addDir(const std::string& path) {
    int wd = inotify_add_watch(fd.native_handle(), dirOf(path).c_str(), dirMask);
    // A directory that cannot be watched is ignored; the file watch still sees in-place edits.
    if (wd < 0) return;
    auto& ps = dirs[wd];
    if (std::find(ps.begin(), ps.end(), path) == ps.end()) ps.push_back(path);
  }
};

KeypairLoader::KeypairLoader(std::string certPath, std::string keyPath, LoaderLogFunc log)
    : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)), log_(std::move(log)) {}

KeypairLoader::~KeypairLoader() = default;

Error KeypairLoader::load() {
  auto p = loadKeypair(certPath_, keyPath_);
  if (!p) return p.error();
  // A concurrent current() gets either the old pair or the new one.
  cert_.store(std::move(*p));
  return {};
}

std::function<std::shared_ptr<const quic::CertifiedKey>()> KeypairLoader::getCertificateFunc() const {
  // The callback holds a reference to the loader, so the loader must be owned by a shared_ptr, as
  // newKeypairLoader makes it.
  return [self = shared_from_this()] { return self->current(); };
}

void KeypairLoader::stop() { tasks_.stop(); }

namespace {

struct Logger {
  const LoaderLogFunc& f;
  void operator()(bool error, std::string_view msg, std::string_view field = {}, std::string value = {}) const {
    if (f) f(LoaderRecord{error, msg, field, std::move(value)});
  }
};

void handleEvents(KeypairLoader& self, KeypairLoader::Watch& w, const Logger& log, const char* data, std::size_t n) {
  auto reload = [&](const std::string& path) {
    log(false, "Keypair change detected, reloading...", "file", path);
    if (auto e = self.load(); e.failed()) {
      log(true, "Failed to reload keypair", "error", e.text());
    } else {
      log(false, "Keypair successfully reloaded");
    }
  };
  // The buffer holds packed records, each a fixed header followed by ev.len name bytes; a trailing
  // partial header is left unread.
  for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
    inotify_event ev;
    std::memcpy(&ev, data + off, sizeof ev);
    // Only directory events carry a name, padded with NULs up to ev.len.
    std::string name(ev.len ? data + off + sizeof ev : "");
    name.resize(std::strlen(name.c_str()));
    off += sizeof ev + ev.len;

    if (ev.mask & IN_Q_OVERFLOW) {
      log(true, "Failed to watch keypair files for changes", "error", "inotify event queue overflow");
      continue;
    }
    if (auto f = w.files.find(ev.wd); f != w.files.end()) {
      std::string path = f->second;
      // IN_IGNORED follows the kernel dropping a watch, as after a delete, so its descriptor is
      // forgotten.
      if (ev.mask & IN_IGNORED) {
        w.files.erase(f);
      } else if (ev.mask == IN_DELETE_SELF) {
        // Watch whatever takes its place, if it is already there.
        (void)w.addFile(path);
      } else if (ev.mask == IN_MODIFY || ev.mask == IN_ATTRIB || ev.mask == IN_MOVE_SELF) {
        // Only a mask equal to one of these reloads. A deletion does not, since a replacement is
        // reloaded when the directory watch sees it appear.
        reload(path);
      }
      continue;
    }
    // A new directory entry counts only when its name equals the base name of one of our paths;
    // that file then gets its own watch and the pair is reloaded.
    if (auto d = w.dirs.find(ev.wd); d != w.dirs.end() && (ev.mask == IN_CREATE || ev.mask == IN_MOVED_TO)) {
      for (const auto& path : d->second) {
        if (baseOf(path) != name) continue;
        (void)w.addFile(path);
        reload(path);
      }
    }
  }
}

base::Task<void> watchLoop(std::shared_ptr<KeypairLoader> self, std::shared_ptr<KeypairLoader::Watch> w,
                           LoaderLogFunc logf) {
  Logger log{logf};
  // The kernel hands over only whole records, many per read at this size.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await w->fd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // These follow the descriptor being closed by stop(): the loop ends, dropping its references
    // to the loader and the watch.
    if (!w->fd.is_open() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        ec == asio::error::eof) {
      co_return;
    }
    if (ec) {
      log(true, "Failed to watch keypair files for changes", "error", Error::FromCode(ec).text());
      continue;
    }
    handleEvents(*self, *w, log, buf.data(), n);
  }
}

}  // namespace

Result<std::shared_ptr<KeypairLoader>> newKeypairLoader(asio::any_io_executor ex, std::string certPath,
                                                        std::string keyPath, LoaderLogFunc log) {
  if (!log) {
    // The default sink is the process logger, at error or info level, with the record's one field
    // when it has one.
    log = [](const LoaderRecord& r) {
      logging::Fields f;
      if (!r.field.empty()) f.push_back({std::string(r.field), r.value});
      processLogger().log(r.error ? logging::Level::error : logging::Level::info, r.message, f);
    };
  }
  auto self = std::make_shared<KeypairLoader>(std::move(certPath), std::move(keyPath), std::move(log));
  // A pair that fails at start fails the whole call, before any watch exists.
  if (auto e = self->load(); e.failed()) return e;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return errnoError(errno);
  // The watch runs on a strand of its own: its table and descriptor are
  // touched only there once it has started.
  auto w = std::make_shared<KeypairLoader::Watch>(asio::make_strand(ex), fd);
  for (const auto* p : {&self->certPath_, &self->keyPath_}) {
    if (auto e = w->addFile(*p); e.failed()) return e;  // the descriptor closes with w
    w->addDir(*p);
  }
  self->watch_ = w;
  // The loop holds the loader until it ends, which only stop() brings about:
  // it closes the descriptor on the watch's strand.
  self->tasks_.spawn(w->fd.get_executor(), watchLoop(self, w, self->log_), [w] {
    boost::system::error_code ignored;
    w->fd.close(ignored);
  });
  return self;
}

}  // namespace certs
