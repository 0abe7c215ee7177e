/*
 * Keeps posted tasks in order until a consumer pops them, and wraps the queue in reference-counted
 * runner objects through which C callers post. One mutex guards the deque, the closed flag and the
 * eventfd traffic of post and pop, which keeps the descriptor in step with the deque. A queued
 * task carries one reference, which passes to whoever pops it or is dropped when the queue closes.
 * Runners share ownership of the queue, so it lives at least as long as they do.
 */
#include "platform/engine/task_queue.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/engine/ref_counted.hpp"

namespace engine {
namespace {

void release_task(cef_task_t* task) {
  if (task && task->base.release) task->base.release(&task->base);
}

struct Runner {
  cef_task_runner_t cef;  // first, so the engine's pointer is the object's
  std::atomic<int> references;
  std::shared_ptr<TaskQueue> queue;
};

Runner* runner_of(cef_task_runner_t* runner) {
  return reinterpret_cast<Runner*>(runner);
}

// Compares queues and not pointers, so two runners made for one queue count as the same. `that` is
// cast to Runner and must therefore come from make_task_runner.
int runner_is_same(cef_task_runner_t* self, cef_task_runner_t* that) {
  return that && runner_of(self)->queue == runner_of(that)->queue;
}

int runner_belongs_to_current_thread(cef_task_runner_t* self) {
  return runner_of(self)->queue->owner() == std::this_thread::get_id();
}

int runner_post_task(cef_task_runner_t* self, cef_task_t* task) {
  if (!task) return 0;
  return runner_of(self)->queue->post(task) ? 1 : 0;
}

}  // namespace

TaskQueue::TaskQueue(std::thread::id owner)
    : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), owner_(owner) {}

TaskQueue::~TaskQueue() {
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool TaskQueue::post(cef_task_t* task) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      tasks_.push_back(task);
      const uint64_t one = 1;
      if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
      return true;
    }
  }
  // The lock's scope has ended by now; a destructor run by this release could call post again, and
  // the mutex is not recursive.
  release_task(task);
  return false;
}

cef_task_t* TaskQueue::pop() {
  std::lock_guard lock(mutex_);
  if (tasks_.empty()) return nullptr;
  cef_task_t* task = tasks_.front();
  tasks_.pop_front();
  // One read resets the whole eventfd counter, so it has to wait for the last task. After three
  // posts the first two pops leave the descriptor readable and the third drains it. Holding the
  // mutex keeps a concurrent post's wake-up from being swallowed.
  if (tasks_.empty() && wake_fd_ >= 0) {
    uint64_t count;
    (void)!read(wake_fd_, &count, sizeof count);
  }
  return task;
}

bool TaskQueue::empty() const {
  std::lock_guard lock(mutex_);
  return tasks_.empty();
}

void TaskQueue::close() {
  std::deque<cef_task_t*> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(tasks_);
  }
  // Released outside the lock: a task's destructor may post again (and be refused).
  for (cef_task_t* task : left) release_task(task);
}

cef_task_runner_t* make_task_runner(std::shared_ptr<TaskQueue> queue) {
  auto* runner = new Runner;
  runner->queue = std::move(queue);
  RefCounting<Runner>::install(*runner, runner->cef.base, sizeof(cef_task_runner_t));
  runner->cef.is_same = runner_is_same;
  runner->cef.belongs_to_current_thread = runner_belongs_to_current_thread;
  runner->cef.post_task = runner_post_task;
  return &runner->cef;
}

}  // namespace engine
