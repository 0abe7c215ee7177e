// Tasks posted from any thread for the main thread's engine work, and the runner objects
// that post them.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/engine/engine.h"

namespace engine {

// A FIFO of posted tasks with an eventfd that becomes readable while tasks wait, so the
// main thread can sleep in poll and still wake for a post.
class TaskQueue {
 public:
  explicit TaskQueue(std::thread::id owner);
  ~TaskQueue();  // releases tasks that never ran
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Takes the task's reference; false (and the task released) once the queue is closed.
  bool post(cef_task_t* task);
  // The oldest task with its reference, or null.
  cef_task_t* pop();
  bool empty() const;
  // Refuses later posts and releases what still waits; the engine is going down.
  void close();

  int wake_fd() const { return wake_fd_; }
  std::thread::id owner() const { return owner_; }

 private:
  mutable std::mutex mutex_;
  std::deque<cef_task_t*> tasks_;
  bool closed_ = false;
  int wake_fd_;
  std::thread::id owner_;
};

// A new runner for the queue's thread with one reference for the caller.
cef_task_runner_t* make_task_runner(std::shared_ptr<TaskQueue> queue);

}  // namespace engine
