#pragma once

#include <glib-object.h>

#include <utility>

namespace shell::gtk {

// Owns one reference to a GObject. `adopt` takes over a reference the caller
// already holds; `ref` takes a new one on a borrowed pointer.
template <class T>
class GPtr {
 public:
  GPtr() = default;
  static GPtr adopt(T* p) { return GPtr(p); }
  static GPtr ref(T* p) { return GPtr(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  GPtr(GPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GPtr& operator=(GPtr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  ~GPtr() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(T* p = nullptr) {
    if (p_) g_object_unref(p_);
    p_ = p;
  }

 private:
  explicit GPtr(T* p) : p_(p) {}
  T* p_ = nullptr;
};

}  // namespace shell::gtk
