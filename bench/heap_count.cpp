// SPDX-License-Identifier: MIT
// The replacements forward to glibc's own entry points, so the allocator itself is unchanged; only
// the counting is added. The counters are thread-local in the executable (one load from the thread
// pointer, nothing allocated), so that threads do not count each other's traffic.
#include "heap_count.hpp"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

thread_local long t_allocations = 0;
thread_local long t_frees = 0;

void* counted(void* p) {
  if (p != nullptr) ++t_allocations;
  return p;
}

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

quarv_bench::heap_counts quarv_bench::this_thread_heap() {
  heap_counts const c = {t_allocations, t_frees};
  return c;
}

extern "C" {

void* malloc(size_t n) noexcept { return counted(__libc_malloc(n)); }

void* calloc(size_t n, size_t size) noexcept { return counted(__libc_calloc(n, size)); }

void* realloc(void* p, size_t n) noexcept {
  if (p == nullptr) return counted(__libc_realloc(p, n));
  void* const q = __libc_realloc(p, n);
  if (n == 0) {
    ++t_frees;
  } else if (q != nullptr && q != p) {
    ++t_allocations;
    ++t_frees;
  }
  return q;
}

void free(void* p) noexcept {
  if (p != nullptr) ++t_frees;
  __libc_free(p);
}

void* memalign(size_t alignment, size_t n) noexcept {
  return counted(__libc_memalign(alignment, n));
}

void* aligned_alloc(size_t alignment, size_t n) noexcept {
  return counted(__libc_memalign(alignment, n));
}

int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* const p = counted(__libc_memalign(alignment, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t n) noexcept { return counted(__libc_memalign(page_size(), n)); }

void* pvalloc(size_t n) noexcept {
  size_t const page = page_size();
  return counted(__libc_memalign(page, (n + page - 1) / page * page));
}

}  // extern "C"
