/*
 * Keeps one certificate per configured domain for the Manager declared in manager.h. manage() runs
 * Impl::manage on the strand, which loads each stored pair or obtains a new one through the
 * account, then publishes the whole list under mu. Only on success is renewLoop spawned on the
 * same strand; it renews whatever is due one domain at a time through obtain(), swaps each result
 * in with replace() and otherwise sleeps on the timer. certs is also read from other threads
 * through certificates(), hence the mutex beside the strand.
 */
#include "acme/manager.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>

#include "acme/client.h"
#include "acme/storage.h"
#include "base/run_on.h"
#include "base/task_group.h"
#include "logging/logger.h"

namespace acme {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Task;
using Clock = std::chrono::system_clock;

namespace {

// The longest single wait: a suspended machine or a changed wall clock is
// noticed after at most this long.
constexpr auto maxWait = std::chrono::minutes(10);

// Formats in UTC as ISO 8601 with a trailing Z, twenty characters for a four-digit year, so the
// 32-byte buffer leaves room.
std::string timeText(SysTime t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Folds only ASCII letters; other bytes pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A case-insensitive exact match: a wildcard name in the certificate covers only the same wildcard
// string, not the names under it.
bool covers(const CertInfo& info, const std::string& domain) {
  return std::any_of(info.names.begin(), info.names.end(),
                     [&](const std::string& n) { return lower(n) == lower(domain); });
}

}  // namespace

// Example: a 90-day certificate has 30 days subtracted, so it is due 60 days after notBefore;
// integer division of the duration truncates any remainder.
SysTime renewalTime(const CertInfo& info) { return info.notAfter - (info.notAfter - info.notBefore) / 3; }

struct Manager::Impl {
  Impl(asio::any_io_executor ex, ManagerConfig c)
      : strand(asio::make_strand(ex)),
        cfg(std::move(c)),
        storage(cfg.storageRoot, cfg.directoryURL),
        client(cfg.directoryURL, cfg.rootsFile),
        responders(ex, cfg.responders),
        timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  ManagerConfig cfg;
  Storage storage;
  Client client;
  Responders responders;
  asio::steady_timer timer;
  std::optional<Account> account;
  bool stopped = false;  // on the strand
  std::function<void()> onChange;
  base::TaskGroup tasks;  // the renewal loop

  mutable std::mutex mu;
  std::vector<ManagedCertificate> certs;  // by domain order, filled by manage()

  // The stored pair when it is usable: parses, matches, names the domain
  // and has not ended.
  std::optional<ManagedCertificate> load(const std::string& domain) {
    auto chain = Storage::read(storage.certPath(domain));
    auto keyPEM = Storage::read(storage.keyPath(domain));
    if (!chain || !keyPEM) return std::nullopt;
    auto key = Key::fromPEM(*keyPEM);
    auto info = inspectCertificate(*chain);
    // A certificate past its renewal time but not yet ended is still accepted here; the renewal
    // loop finds it already due on its first pass and renews it.
    if (!key || !info || checkKeyPair(*chain, *key).failed() || !covers(*info, domain) ||
        Clock::now() >= info->notAfter)
      return std::nullopt;
    return ManagedCertificate{domain, std::move(*chain), std::move(*keyPEM), std::move(*info)};
  }

  Task<Result<Account>> ensureAccount() {
    // Only a successful registration is cached; a failure leaves account empty and the next call
    // tries again.
    if (account) co_return *account;
    std::string path = storage.accountKeyPath();
    std::optional<Key> key;
    if (auto pem = Storage::read(path)) {
      auto k = Key::fromPEM(*pem);
      if (!k) co_return k.error().wrap(path);
      key = std::move(*k);
    } else {
      // With no stored key a new one is generated and saved owner-only before the account call, so
      // a failed registration is retried later with the same key.
      auto k = Key::generate();
      if (!k) co_return k.error();
      auto pem2 = k->pem();
      if (!pem2) co_return pem2.error();
      if (auto e = Storage::write(path, *pem2, true); e.failed()) co_return e;
      key = std::move(*k);
    }
    auto a = co_await client.account(std::move(*key), cfg.email);
    if (!a) co_return a.error();
    account = *a;
    co_return *a;
  }

  Task<Result<ManagedCertificate>> obtain(std::string domain) {
    auto a = co_await ensureAccount();
    if (!a) co_return a.error();
    // Each order gets a fresh certificate key, stored only after checkKeyPair confirms the issued
    // chain matches it, so a bad response leaves the stored pair untouched.
    auto key = Key::generate();
    if (!key) co_return key.error();
    std::vector<std::string> names{domain};
    auto chain = co_await client.obtain(*a, std::move(names), *key, responders);
    if (!chain) co_return chain.error();
    auto info = inspectCertificate(*chain);
    if (!info) co_return info.error();
    if (auto e = checkKeyPair(*chain, *key); e.failed()) co_return e;
    auto keyPEM = key->pem();
    if (!keyPEM) co_return keyPEM.error();
    // The key first: a certificate is never stored next to a key it does not
    // belong to for longer than the two renames take.
    if (auto e = Storage::write(storage.keyPath(domain), *keyPEM, true); e.failed()) co_return e;
    if (auto e = Storage::write(storage.certPath(domain), *chain, false); e.failed()) co_return e;
    co_return ManagedCertificate{domain, std::move(*chain), std::move(*keyPEM), std::move(*info)};
  }

  Task<Error> manage() {
    // Domains are handled in configuration order and the first failure returns at once; certs is
    // assigned only after every domain succeeded, so a failed run leaves the previous list as it
    // was.
    std::vector<ManagedCertificate> out;
    for (const auto& domain : cfg.domains) {
      if (auto c = load(domain)) {
        processLogger().info("Certificate loaded from storage",
                             {{"domain", domain}, {"expires", timeText(c->info.notAfter)}});
        out.push_back(std::move(*c));
        continue;
      }
      processLogger().info("Obtaining certificate", {{"domain", domain}});
      auto c = co_await obtain(domain);
      if (!c) co_return c.error().wrap(domain);
      processLogger().info("Certificate obtained", {{"domain", domain}, {"expires", timeText(c->info.notAfter)}});
      out.push_back(std::move(*c));
    }
    std::lock_guard lock(mu);
    certs = std::move(out);
    co_return Error{};
  }

  // Replaces the entry of the same domain in place, keeping the order of certs; a domain not in
  // the list is dropped. onChange runs after the lock is released, so it may call certificates(),
  // which takes the same mutex.
  void replace(ManagedCertificate c) {
    {
      std::lock_guard lock(mu);
      for (auto& old : certs) {
        if (old.domain == c.domain) old = std::move(c);
      }
    }
    if (onChange) onChange();
  }

  // One loop renews every domain, so the account and the responders are
  // never used by two orders at once.
  static Task<void> renewLoop(std::shared_ptr<Impl> self) {
    // Per-domain overrides of renewalTime after a failure or an instantly due certificate, and the
    // current back-off of each failing domain; both live only in this loop.
    std::map<std::string, SysTime> retryAt;
    std::map<std::string, std::chrono::seconds> backoff;
    while (!self->stopped) {
      auto now = Clock::now();
      SysTime next = now + maxWait;
      std::vector<std::pair<std::string, SysTime>> due;
      {
        // Due times are collected under the lock and the orders run after it is released, so
        // certificates() is never blocked for the length of an order.
        std::lock_guard lock(self->mu);
        for (const auto& c : self->certs) {
          SysTime at = retryAt.count(c.domain) ? retryAt[c.domain] : renewalTime(c.info);
          due.emplace_back(c.domain, at);
        }
      }
      bool worked = false;
      for (const auto& [domain, at] : due) {
        if (at > now) {
          next = std::min(next, at);
          continue;
        }
        worked = true;
        processLogger().info("Renewing certificate", {{"domain", domain}});
        auto c = co_await self->obtain(domain);
        // stop() may have run while the order was in flight; the loop returns without touching
        // certs.
        if (self->stopped) co_return;
        if (c) {
          processLogger().info("Certificate renewed", {{"domain", domain}, {"expires", timeText(c->info.notAfter)}});
          retryAt.erase(domain);
          backoff.erase(domain);
          // A certificate that is due at once (a very short lifetime) is
          // renewed again only after the first back-off, not in a tight loop.
          if (renewalTime(c->info) <= Clock::now()) retryAt[domain] = Clock::now() + self->cfg.minBackoff;
          self->replace(std::move(*c));
        } else {
          auto& b = backoff[domain];
          // Example with the defaults: 60s, 120s, 240s and so on, doubling until 6h; after 60s
          // times 2^8 = 15360s the next value is capped at 21600s.
          b = b.count() == 0 ? self->cfg.minBackoff : std::min(b * 2, self->cfg.maxBackoff);
          retryAt[domain] = Clock::now() + b;
          processLogger().error(
              "Failed to renew certificate",
              {{"domain", domain}, {"error", c.error()}, {"retry_in", fmt::format("{}s", b.count())}});
        }
      }
      // After any renewal the loop starts over with a fresh now, since orders take time and other
      // domains may have become due meanwhile.
      if (worked) continue;
      // The wait is recomputed against the current clock, clamped to between zero and maxWait, and
      // padded by 10ms so the wake lands after the due time rather than just before it.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      self->timer.expires_after(std::clamp(wait, std::chrono::milliseconds(0),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(maxWait)) +
                                std::chrono::milliseconds(10));
      co_await self->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

Manager::Manager(asio::any_io_executor ex, ManagerConfig cfg)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(cfg))) {}

std::shared_ptr<Manager> Manager::create(asio::any_io_executor ex, ManagerConfig cfg) {
  return std::make_shared<Manager>(std::move(ex), std::move(cfg));
}

Manager::~Manager() = default;

void Manager::onChange(std::function<void()> f) { impl_->onChange = std::move(f); }

Task<Error> Manager::manage() {
  auto impl = impl_;
  Error err = co_await base::runOn(impl->strand, impl->manage());
  if (err.ok()) {
    // A renewal under way ends with the cancellation; a wait ends with the
    // timer.
    // Weak: the group that keeps this is impl's own.
    impl->tasks.spawn(impl->strand, Impl::renewLoop(impl), [weak = std::weak_ptr<Impl>(impl)] {
      if (auto impl = weak.lock()) {
        impl->stopped = true;
        impl->timer.cancel();
      }
    });
  }
  co_return err;
}

std::vector<ManagedCertificate> Manager::certificates() const {
  std::lock_guard lock(impl_->mu);
  return impl_->certs;
}

void Manager::stop() {
  // Renewal is stopped first, and its stop waits for an order under way, so no order is still
  // presenting challenges when the responders close.
  impl_->tasks.stop();
  impl_->responders.stop();
}

}  // namespace acme
