#include "conns/faketcp/rule_registry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/task_group.h"
#include "logging/logger.h"

namespace faketcp {

namespace asio = boost::asio;
using base::Task;

namespace {

constexpr auto removalBudget = std::chrono::seconds(10);
// A delete the packet filter refuses (the operator flushed the chain, or a
// firewall reload did) fails alike every time: the end of the process runs
// this many for a rule at most.
constexpr int deletesAtEnd = 2;

struct RuleUse {
  int users = 0;
  bool inPlace = false;                        // this process's copy is in place
  bool addTried = false;                       // since the rule was last unused: a failed add is not repeated
  bool deleteFailed = false;                   // tried again only at the end of the process, or after a new use
  bool deleteLogged = false;                   // the copy is reported as left in place: not again
  int deletedAtEnd = 0;                        // deletes the end of the process has started
  base::Error endError;                        // why the last of them failed
  bool busy = false;                           // a command for it runs: it is not erased meanwhile
  std::vector<std::function<void()>> waiters;  // uses and releases waiting for the command
};

void logFailure(std::string_view what, const Rule& rule, const base::Error& err) {
  processLogger().error(what, {{"rule", ruleText(rule)}, {"error", err}});
}

// The commands of one rule run one after the other, each by a task of the
// registry's own (a connection that is cancelled while it waits must not
// leave a rule half handled); its users wait for that task without being
// able to cut it short, which its time limit bounds.
class RuleRegistry {
 public:
  Task<void> use(Rule rule) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      auto& u = rules_[rule];
      ++u.users;
      u.deleteFailed = false;
      start = claim(u);
    }
    co_await settle(std::move(rule), start);
  }

  Task<void> release(Rule rule) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      auto it = rules_.find(rule);
      if (it == rules_.end() || it->second.users == 0) co_return;
      // A use that comes while the copy is being deleted adds it again.
      if (--it->second.users == 0) it->second.addTried = false;
      start = claim(it->second);
      if (!it->second.busy && it->second.users == 0 && !it->second.inPlace) rules_.erase(it);
    }
    co_await settle(std::move(rule), start);
  }

  void removeAppended() {
    const auto deadline = base::Clock::now() + removalBudget;
    std::vector<std::thread> deleting;
    std::unique_lock lk(mu_);
    ending_ = true;
    // The copies are deleted side by side, each given what is left of the
    // one bound: a slow command leaves no other rule behind. A command under
    // way finishes (it is bounded) and its outcome counts: a copy it adds
    // meanwhile is deleted too. The stop ends once no delete is left to run.
    for (;;) {
      bool busy = false;
      for (auto& [rule, u] : rules_) {
        if (u.inPlace && !u.busy && u.deletedAtEnd < deletesAtEnd) {
          u.busy = true;
          ++u.deletedAtEnd;
          deleting.emplace_back([this, r = rule, deadline] { deleteAtEnd(r, deadline); });
        }
        busy = busy || u.busy;
      }
      if (!busy || idle_.wait_until(lk, deadline) == std::cv_status::timeout) break;
    }
    lk.unlock();
    for (auto& t : deleting) t.join();
    // What is still in place is left behind: said once for each copy.
    std::vector<std::pair<Rule, base::Error>> left;
    lk.lock();
    for (auto& [rule, u] : rules_) {
      if (!u.inPlace || std::exchange(u.deleteLogged, true)) continue;
      left.emplace_back(rule,
                        u.endError.failed() ? u.endError : base::timeout().wrap("no time left to delete the rule"));
    }
    lk.unlock();
    for (const auto& [rule, err] : left) logFailure("Failed to delete a packet filter rule", rule, err);
  }

 private:
  enum class Step { none, add, remove };

  // On a thread of its own, for removeAppended.
  void deleteAtEnd(const Rule& rule, base::TimePoint deadline) {
    const auto left = deadline - base::Clock::now();
    auto err = left > base::Duration::zero() ? deleteRuleBlocking(rule, left)
                                             : base::timeout().wrap("no time left to delete the rule");
    {
      std::lock_guard lk(mu_);
      auto& u = rules_[rule];
      u.busy = false;
      if (err.ok()) u.inPlace = false;
      u.endError = err;
    }
    idle_.notify_all();
  }

  // Under mu_.
  Step nextStep(const RuleUse& u) const {
    if (ending_) return Step::none;
    if (u.users > 0 && !u.inPlace && !u.addTried) return Step::add;
    if (u.users == 0 && u.inPlace && !u.deleteFailed) return Step::remove;
    return Step::none;
  }

  // Under mu_: whether the caller is to start the rule's task.
  bool claim(RuleUse& u) {
    if (u.busy || nextStep(u) == Step::none) return false;
    u.busy = true;
    return true;
  }

  // Starts the rule's task when the caller claimed it, then waits until no
  // command for the rule runs.
  Task<void> settle(Rule rule, bool start) {
    auto ex = co_await asio::this_coro::executor;
    if (start) tasks_.spawn(ex, work(rule));
    auto woken = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lk(mu_);
      auto it = rules_.find(rule);
      if (it == rules_.end() || !it->second.busy) co_return;
      it->second.waiters.push_back([ex, woken] { asio::post(ex, [woken] { woken->cancel(); }); });
    }
    co_await woken->async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }

  // Runs the commands the rule needs until its use and its state agree.
  Task<void> work(Rule rule) {
    for (;;) {
      Step step = Step::none;
      std::vector<std::function<void()>> wake;
      {
        std::lock_guard lk(mu_);
        auto it = rules_.find(rule);
        step = nextStep(it->second);
        if (step == Step::none) {
          it->second.busy = false;
          wake.swap(it->second.waiters);
          if (it->second.users == 0 && !it->second.inPlace) rules_.erase(it);
        }
      }
      if (step == Step::none) {
        idle_.notify_all();
        for (auto& w : wake) w();
        co_return;
      }
      // The commands end on their own within their limit: nothing cancels
      // them, so the state below always follows what they did.
      base::Error err;
      if (step == Step::add) {
        err = co_await addRule(rule);
      } else {
        err = co_await deleteRule(rule);
      }
      bool report = err.failed();
      {
        std::lock_guard lk(mu_);
        auto& u = rules_.at(rule);
        if (step == Step::add) {
          u.addTried = true;
          u.inPlace = err.ok();
          if (err.ok()) u.deleteLogged = false;
        } else if (err.ok()) {
          u.inPlace = false;
        } else {
          u.deleteFailed = true;
          report = !std::exchange(u.deleteLogged, true);
        }
      }
      // Without its rule a connection's kernel segments leave unfiltered;
      // the operator learns why, and of a copy of ours left in place.
      if (report) {
        logFailure(step == Step::add ? "Failed to add a packet filter rule" : "Failed to delete a packet filter rule",
                   rule, err);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<Rule, RuleUse> rules_;
  bool ending_ = false;
  base::TaskGroup tasks_;
};

RuleRegistry& processRules() {
  static RuleRegistry registry;
  return registry;
}

}  // namespace

Task<void> useRule(Rule rule) { co_await processRules().use(std::move(rule)); }

Task<void> releaseRule(Rule rule) { co_await processRules().release(std::move(rule)); }

void removeAppendedRules() { processRules().removeAppended(); }

}  // namespace faketcp
