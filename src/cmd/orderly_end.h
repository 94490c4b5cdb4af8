// How a runner ends on SIGINT or SIGTERM: its front-ends stop accepting, the
// tunnel's connections close (the peer hears it at once instead of at its
// idle time-out), the carriers close and the packet-filter rules that
// emulated-TCP connections appended are deleted; then the last record is
// written and the process exits with status 0. A second signal while that
// runs ends the process at once, after deleting those rules. A fatal record
// still ends it with status 1, deleting the rules on the way.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cmd {

class OrderlyEnd {
 public:
  // The steps of a stop run by stage, and within one in the order added:
  // stop accepting, close the tunnel's connections, join the tasks that
  // served them (the closes have ended what they waited on), close the
  // carriers and end the outbound side's own tasks.
  enum class Stage { accepting, tunnel, sessions, carriers };

  // name is the subject of the last record ("Server", "Client"). Watches
  // the signals from now on, on a thread of its own; the object must live
  // as long as the process, as the runners do.
  explicit OrderlyEnd(std::string name);
  OrderlyEnd(const OrderlyEnd&) = delete;
  OrderlyEnd& operator=(const OrderlyEnd&) = delete;

  // A step added once the stop has begun is not run.
  void add(Stage stage, std::function<void()> step);
  bool stopping() const;
  // For the runner's thread once its serve loop has ended: during a stop the
  // process ends on the stopping thread, so this never returns then;
  // otherwise it returns at once.
  void waitIfStopping() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cmd
