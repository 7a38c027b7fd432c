#pragma once
// A set of jobs, each on its own thread, whose owner waits for whichever ends
// next. The loop pass runs one repository worker per job and decides after
// each end whether to start more. A job's exception never escapes its thread:
// it is handed to the owner as the job's outcome, so one failing worker
// cannot end the process or the pass. Every thread is joined before the set
// is gone.

#include "base/signals.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

namespace ovrin {

template <class T> class TaskSet {
public:
  // How one job ended: its value, or what it threw.
  struct Ended {
    std::size_t id = 0; // 1 for the first job started, then 2, ...
    std::variant<T, std::exception_ptr> outcome;
  };

  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    // The threads are joined here; their results are dropped.
    std::map<std::size_t, std::thread> running;
    {
      std::lock_guard lock(mutex_);
      running.swap(threads_);
    }
    for (auto& [id, thread] : running)
      thread.join();
  }

  // Starts `job` on a new thread; returns its id.
  std::size_t start(std::function<T()> job) {
    // The new thread inherits the blocked SIGINT and SIGTERM.
    signals::start_signal_thread();
    std::lock_guard lock(mutex_);
    const std::size_t id = ++started_;
    threads_.emplace(id, std::thread([this, id, job = std::move(job)] {
                       std::variant<T, std::exception_ptr> outcome;
                       try {
                         outcome.template emplace<0>(job());
                       } catch (...) {
                         outcome.template emplace<1>(std::current_exception());
                       }
                       std::lock_guard done(mutex_);
                       ended_.push_back(Ended{id, std::move(outcome)});
                       ended_signal_.notify_all();
                     }));
    return id;
  }

  // Jobs started and not yet returned by `wait_next`.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

  // Waits for the next job to end and returns how it ended, its thread
  // joined; nothing when no job is left.
  std::optional<Ended> wait_next() {
    std::unique_lock lock(mutex_);
    if (threads_.empty()) return std::nullopt;
    ended_signal_.wait(lock, [&] { return !ended_.empty(); });
    Ended ended = std::move(ended_.front());
    ended_.pop_front();
    std::thread thread = std::move(threads_.at(ended.id));
    threads_.erase(ended.id);
    lock.unlock();
    thread.join();
    return ended;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable ended_signal_;
  std::map<std::size_t, std::thread> threads_;
  std::deque<Ended> ended_;
  std::size_t started_ = 0;
};

} // namespace ovrin
