#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace shell {

// Native objects held for the page under 32-bit ids: open files, prepared
// requests, response bodies. Shared by the main thread and the workers
// behind one lock; a command holds it only to add, look up or remove.
class ResourceTable {
 public:
  template <class T>
  std::uint32_t add(std::shared_ptr<T> object) {
    auto entry = std::make_shared<Entry<T>>(std::move(object));
    std::lock_guard lock(mutex_);
    std::uint32_t rid = next_++;
    if (next_ == 0) next_ = 1;
    items_.emplace(rid, std::move(entry));
    return rid;
  }

  // The object under `rid` when it is of type T; null otherwise.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    return typed<T>(rid);
  }

  // Removes `rid` when it holds a T and gives the object back; null otherwise.
  template <class T>
  std::shared_ptr<T> take(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    auto object = typed<T>(rid);
    if (object) items_.erase(rid);
    return object;
  }

  // Removes `rid` whatever it holds; the object goes with its last user.
  bool remove(std::uint32_t rid) {
    std::shared_ptr<EntryBase> gone;
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    if (it == items_.end()) return false;
    gone = std::move(it->second);
    items_.erase(it);
    return true;
  }

  // Drops every object (the window's end). Destructors run outside the lock.
  void clear() {
    std::unordered_map<std::uint32_t, std::shared_ptr<EntryBase>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(items_);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  struct EntryBase {
    explicit EntryBase(const void* t) : type(t) {}
    virtual ~EntryBase() = default;
    const void* type;
  };
  template <class T>
  struct Entry final : EntryBase {
    explicit Entry(std::shared_ptr<T> o) : EntryBase(type_id<T>()), object(std::move(o)) {}
    std::shared_ptr<T> object;
  };
  template <class T>
  static const void* type_id() {
    static const char tag = 0;
    return &tag;
  }
  template <class T>
  std::shared_ptr<T> typed(std::uint32_t rid) const {
    auto it = items_.find(rid);
    if (it == items_.end() || it->second->type != type_id<T>()) return nullptr;
    return static_cast<Entry<T>*>(it->second.get())->object;
  }

  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<EntryBase>> items_;
};

}  // namespace shell
