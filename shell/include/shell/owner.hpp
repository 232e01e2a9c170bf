#pragma once

#include <type_traits>
#include <utility>

namespace shell {

// Owns one C object and gives it back with `Free` when the owner goes.
// `adopt` takes over a reference or an allocation the caller already holds;
// where the kind is reference counted (`Ref` given), `ref` takes a new
// reference on a borrowed pointer. `release` hands the object to a callee that
// takes it over: the call site says so.
template <class T, auto Free, auto Ref = nullptr>
class Owner {
 public:
  Owner() = default;
  static Owner adopt(T* p) { return Owner(p); }
  static Owner ref(T* p)
      // On the type, not the value: a function's address is not a constant
      // expression in every build (the sanitizer builds).
      requires(!std::is_null_pointer_v<decltype(Ref)>) {
    return Owner(p ? static_cast<T*>(Ref(p)) : nullptr);
  }
  Owner(Owner&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owner& operator=(Owner&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  // For a callee that fills an out-parameter (an error, a string): what was
  // held is given back first.
  T** out() {
    reset();
    return &p_;
  }
  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) Free(old);
  }

 private:
  explicit Owner(T* p) : p_(p) {}
  T* p_ = nullptr;
};

}  // namespace shell
