// Asking DNS questions: a client over one transport, and the response cache
// that sits in front of it.
//
// Both run on one thread at a time (the resolver's own); they are not to be
// called from several threads at once.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>

#include "base/result.h"
#include "base/task.h"
#include "dns/message.h"
#include "dns/transport.h"

namespace dns {

class Querier {
 public:
  virtual ~Querier() = default;
  virtual base::Task<base::Result<Response>> query(Question q) = 0;
};

// One exchange per question, bounded by the time-out; no retries.
class Client final : public Querier {
 public:
  static constexpr base::Duration defaultTimeout = std::chrono::seconds(5);

  explicit Client(std::unique_ptr<Transport> t, base::Duration timeout = defaultTimeout);
  base::Task<base::Result<Response>> query(Question q) override;

 private:
  std::unique_ptr<Transport> transport_;
  base::Duration timeout_;
};

// Keeps answers for their TTL and negative answers for their SOA's negative
// TTL, at most maxNegativeTTL, at most `capacity` of them; questions asked
// again while the first is still out wait for its answer instead of asking
// again.
class Cache final : public Querier {
 public:
  using NowFunc = std::function<base::TimePoint()>;
  static constexpr std::size_t defaultCapacity = 4096;
  // A name that did not exist may exist soon, whatever its zone asks for:
  // three hours is the upper end of what RFC 2308 (section 5) recommends.
  static constexpr std::uint32_t maxNegativeTTL = 3 * 3600;

  explicit Cache(std::shared_ptr<Querier> upstream, std::size_t capacity = defaultCapacity,
                 NowFunc now = base::Clock::now);
  base::Task<base::Result<Response>> query(Question q) override;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Response response;
    base::TimePoint expires;
  };
  // One question out to the upstream, and the callers waiting for its answer.
  struct Flight {
    explicit Flight(boost::asio::any_io_executor ex) : done(ex, base::TimePoint::max()) {}
    boost::asio::steady_timer done;  // cancelled once the answer is in
    base::Result<Response> result;
    bool finished = false;
    int waiting = 0;
    // Ends the question when no caller waits any more.
    std::shared_ptr<boost::asio::cancellation_signal> stop = std::make_shared<boost::asio::cancellation_signal>();
  };

  // Asks upstream on the flight's behalf and tells its callers.
  static base::Task<void> ask(std::shared_ptr<Querier> upstream, Question q, std::shared_ptr<Flight> f);
  std::shared_ptr<Flight> startFlight(const Question& q, boost::asio::any_io_executor ex);
  // Removes f from the questions out, unless a later one has taken its place;
  // whether it did.
  bool endFlight(const Question& q, const std::shared_ptr<Flight>& f);
  void store(const Question& q, const Response& r, base::TimePoint now);

  std::shared_ptr<Querier> upstream_;
  std::size_t capacity_;
  NowFunc now_;
  std::map<Question, Entry> entries_;
  std::map<Question, std::shared_ptr<Flight>> flights_;
};

}  // namespace dns
