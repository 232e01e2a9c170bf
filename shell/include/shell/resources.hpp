#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace shell {

// Native objects held for one page load under 32-bit ids: open files,
// prepared requests, responses whose body is still being read. A window's
// page gets a table of its own at each load; the load's end (a reload, a
// navigation, the window's end) closes it, and every object goes with it:
// descriptors are closed and transfers cancelled. Shared by the main thread
// and the workers behind one lock; a command holds it only to add, look up or
// remove.
class ResourceTable {
 public:
  // At most this many objects at once. The page's own road holds a handful
  // (a file it closes at once, an upload and a session call, the sign-out
  // answer it never reads); the ceiling stands far above that and keeps a
  // page's open files well below a desktop's usual 1,024 descriptors.
  static constexpr std::size_t kCeiling = 256;

  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;
  ~ResourceTable() { close(); }

  // The id of `object`, or why it cannot be held; the object is then let go.
  template <class T>
  std::expected<std::uint32_t, std::string> add(std::shared_ptr<T> object) {
    auto entry = std::make_shared<Entry<T>>(std::move(object));
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("the page that made this call has been left"));
    if (items_.size() >= kCeiling)
      return std::unexpected(std::string("too many resources are open: a page may hold ") + std::to_string(kCeiling) +
                             " at once");
    std::uint32_t rid = next_rid();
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

  // Ends the page load: every object is dropped, and nothing is added any
  // more (a call of the page that is gone may still be finishing). The
  // destructors run outside the lock.
  void close() {
    std::unordered_map<std::uint32_t, std::shared_ptr<EntryBase>> gone;
    std::lock_guard lock(mutex_);
    closed_ = true;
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
  // Ids run on across page loads, so that no id of a page that is gone
  // names an object of the next one.
  static std::uint32_t next_rid() {
    static std::atomic<std::uint32_t> next{1};
    std::uint32_t rid = next++;
    return rid ? rid : next++;
  }
  template <class T>
  std::shared_ptr<T> typed(std::uint32_t rid) const {
    auto it = items_.find(rid);
    if (it == items_.end() || it->second->type != type_id<T>()) return nullptr;
    return static_cast<Entry<T>*>(it->second.get())->object;
  }

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<std::uint32_t, std::shared_ptr<EntryBase>> items_;
};

}  // namespace shell
