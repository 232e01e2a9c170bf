#pragma once

// Who may touch what, as types: state that only the network thread touches
// is reached with an `OnNetwork` that only the network thread has, and
// state that threads share is reached only through its lock.
#include <cstddef>
#include <mutex>
#include <utility>

namespace app::http {

class Core;

// The network thread's proof of itself. The loop makes one and hands it to
// every task it runs; curl's header and pre-request callbacks, which curl calls on that thread from
// inside the loop, make their own.
class OnNetwork {
 private:
  OnNetwork() = default;
  friend class Core;
  friend std::size_t on_header(char*, std::size_t, std::size_t, void*);
  friend int on_request(void*, char*, char*, int, int);
};

// A value that several threads share, reached only while its lock is held.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Locked {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    // For work that must not run under the lock (answering a waiter);
    // nothing is reached through this after it.
    void unlock() {
      lock_.unlock();
      value_ = nullptr;
    }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace app::http
