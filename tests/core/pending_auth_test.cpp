#include "core/pending_auth.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Runs steps against caps of 3 overall and 2 per address, and writes down
// which connections were closed to make room, which were refused (at which
// cap) and which could not settle. A step is "+name addr" (a connection
// arrives), "=name" (its hello is in) or "-name" (it goes).
std::string admissions(const std::vector<std::string>& steps) {
  auto pending = std::make_shared<core::PendingAuth>(3, 2);
  std::map<std::string, core::PendingAuth::Slot> slots;
  std::string log;
  for (const auto& step : steps) {
    const std::string name = step.substr(1, step.find(' ') - 1);
    switch (step[0]) {
      case '+': {
        const auto addr = boost::asio::ip::make_address(step.substr(step.find(' ') + 1));
        auto admitted = pending->admit(addr, [&log, name] { log += "closed " + name + "; "; });
        if (admitted.slot) {
          slots[name] = std::move(admitted.slot);
        } else {
          log += "refused " + name +
                 (admitted.refusedAt == core::PendingAuth::Cap::perAddress ? " per address; " : " overall; ");
        }
        break;
      }
      case '=':
        if (!slots[name].settle()) log += "unsettled " + name + "; ";
        break;
      case '-':
        slots.erase(name);
        break;
    }
  }
  return log;
}

// At a cap the connection that has waited longest for its hello makes room,
// from the newcomer's address at the per-address cap and from any address at
// the overall cap; one that is authenticating is never displaced, and when
// all are, the newcomer is refused.
TEST(PendingAuth, AtACapTheLongestSilentWaiterMakesRoom) {
  const struct {
    const char* name;
    std::vector<std::string> steps;
    std::string want;
  } cases[] = {
      {"below the caps", {"+a1 10.0.0.1", "+a2 10.0.0.1", "+b1 10.0.0.2"}, ""},
      {"per address",
       {"+a1 10.0.0.1", "+b1 10.0.0.2", "+a2 10.0.0.1", "+a3 10.0.0.1", "+a4 10.0.0.1"},
       "closed a1; closed a2; "},
      {"overall",
       {"+a1 10.0.0.1", "+b1 10.0.0.2", "+c1 10.0.0.3", "+d1 10.0.0.4", "+e1 10.0.0.5"},
       "closed a1; closed b1; "},
      {"authenticating ones stay", {"+a1 10.0.0.1", "=a1", "+a2 10.0.0.1", "+a3 10.0.0.1"}, "closed a2; "},
      {"all authenticating",
       {"+a1 10.0.0.1", "+a2 10.0.0.1", "+b1 10.0.0.2", "=a1", "=a2", "=b1", "+a3 10.0.0.1", "+c1 10.0.0.3"},
       "refused a3 per address; refused c1 overall; "},
      {"per address, though others are silent",
       {"+b1 10.0.0.2", "+a1 10.0.0.1", "+a2 10.0.0.1", "=a1", "=a2", "+a3 10.0.0.1"},
       "refused a3 per address; "},
      {"a place given up is free again",
       {"+a1 10.0.0.1", "+a2 10.0.0.1", "-a1", "+a3 10.0.0.1", "=a2", "-a2", "+a4 10.0.0.1"},
       ""},
      {"a displaced one cannot settle",
       {"+a1 10.0.0.1", "+a2 10.0.0.1", "+a3 10.0.0.1", "=a1", "=a2"},
       "closed a1; unsettled a1; "},
      {"a displaced one gives back nothing",
       {"+a1 10.0.0.1", "+a2 10.0.0.1", "+a3 10.0.0.1", "-a1", "+b1 10.0.0.2", "+c1 10.0.0.3"},
       "closed a1; closed a2; "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admissions(c.steps), c.want) << c.name;
  }
}

}  // namespace
