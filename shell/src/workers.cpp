/*
 * Runs posted tasks on a fixed set of threads that share one queue, guarded by a mutex and a
 * condition variable. The destructor sets the stop flag and wakes every thread. A thread leaves
 * only once the queue is empty, so everything posted before destruction still runs before the
 * joins.
 */
#include "shell/workers.hpp"

#include "shell/fatal.hpp"

namespace shell {

WorkerPool::WorkerPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::loop() {
  set_thread_name(name_);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs with the lock released, so other threads can take tasks and post can add them
    // meanwhile.
    task();
  }
}

}  // namespace shell
