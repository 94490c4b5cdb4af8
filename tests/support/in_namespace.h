// Moves the calling thread into a named network namespace until destroyed;
// threads it starts meanwhile stay there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace testing_support {

class InNamespace {
 public:
  explicit InNamespace(const std::string& name) : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered = target >= 0 && previous_ >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~InNamespace() {
    if (entered) ::setns(previous_, CLONE_NEWNET);
    if (previous_ >= 0) ::close(previous_);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

  bool entered = false;

 private:
  int previous_;
};

}  // namespace testing_support
