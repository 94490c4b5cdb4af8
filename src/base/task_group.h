// The tasks one object starts. Every coroutine has an owner that can stop it
// and wait for it: the owner spawns into its group, and its stop() cancels
// what each member awaits and returns once all of them have ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>

#include "base/task.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup();
  // Does not wait: members still running keep the state they hold alive.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on ex as a member; a member that ends on its own leaves the
  // group. Once stop() has begun nothing new starts and the result is false.
  // onStop, when given, runs where the member runs when stop() comes, next
  // to the cancellation: for members that wait on objects whose operations
  // take no cancellation and end when the object is closed.
  // On a context run by several threads the member runs on a strand of its
  // own: a cancellation may only be emitted serialised with what it cancels,
  // and what the member starts in parallel (a || b) must not finish before
  // the member has registered for it.
  bool spawn(const boost::asio::any_io_executor& ex, Task<void> task, std::function<void()> onStop = {});

  // Emits a terminal cancellation to every member on its own executor (what
  // it awaits ends with operation_aborted, and its next wait throws) and
  // runs its onStop, then blocks until every member has ended. It blocks,
  // so it must not run on a thread that a member needs. Calling it again
  // waits again, for nothing.
  void stop();

  // Returns once no member runs, without cancelling any: for an owner whose
  // members end on their own once what they serve has closed. It waits even
  // when the awaiting task is cancelled meanwhile. Members may still be
  // added while it waits; it returns when the group is empty.
  Task<void> join();

  // Members running now.
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
