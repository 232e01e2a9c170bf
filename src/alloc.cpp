// The program's own allocation failure: one line, then abort at once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Formats into a stack buffer and writes straight to the standard error descriptor, so reporting
// the failure does not go through operator new.
[[noreturn]] void allocation_failed(std::size_t size) {
  char line[80];
  int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) ::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
  std::abort();
}

}  // namespace

void* operator new(std::size_t size) {
  // A zero-byte request still gets a real pointer. malloc(0) may return null, which would
  // otherwise be taken for failure.
  if (void* p = std::malloc(size ? size : 1)) return p;
  allocation_failed(size);
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, std::align_val_t align) {
  std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment. A 10-byte request at alignment
  // 16 becomes 16, and a 0-byte request asks for 16.
  std::size_t rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded ? rounded : a)) return p;
  allocation_failed(size);
}

void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }

// Every delete form calls free, which matches both malloc and aligned_alloc above. The size and
// alignment arguments are ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
