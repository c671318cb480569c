// SPDX-License-Identifier: MIT
// What the trap needs to know about the platform: the interrupted instruction in a signal's
// context, the calling thread's kernel id, the monotonic clock, and where the C library's code
// lies. Part of the monitor's implementation.
//
// In the handler: interrupted_pc, kernel_thread_id, monotonic_ns, waiting_in_system_call and
// working_in_c_library. Never in it: find_c_library, which takes the loader's lock.
#ifndef QUARV_TEST_IMPL_TRAP_PLATFORM_IPP
#define QUARV_TEST_IMPL_TRAP_PLATFORM_IPP

#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <quarv/test/detail/trap.hpp>

#if defined(__GNUC__) || defined(__clang__)
#define QUARV_HIDDEN __attribute__((visibility("hidden")))
#else
#define QUARV_HIDDEN
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QUARV_SANITIZED 1
#endif
#endif
#if !defined(QUARV_SANITIZED)
#define QUARV_SANITIZED 0
#endif

#if defined(__clang__) || defined(__GNUC__)
// For the code that runs inside the handler and leaves it by a jump: AddressSanitizer's fake
// stack frames, made there on the alternate stack, cannot follow that jump and are later
// mistaken for frames that returned.
#define QUARV_NO_ASAN __attribute__((no_sanitize("address")))
#else
#define QUARV_NO_ASAN
#endif

namespace quarv {
namespace detail {
namespace {

// The interrupted instruction. Async-signal-safe.
void const* interrupted_pc(void const* ctx) {
  if (ctx == 0) return 0;
  ucontext_t const* uc = static_cast<ucontext_t const*>(ctx);
#if defined(__x86_64__)
  return reinterpret_cast<void const*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return reinterpret_cast<void const*>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void const*>(uc->uc_mcontext.pc);
#elif defined(__arm__)
  return reinterpret_cast<void const*>(uc->uc_mcontext.arm_pc);
#elif defined(__riscv)
  return reinterpret_cast<void const*>(uc->uc_mcontext.__gregs[0]);
#else
  (void)uc;
  return 0;  // unknown here: no deferral, and the trace starts at the handler's caller
#endif
}

// The kernel's id of the calling thread. Async-signal-safe (a plain system call).
pid_t kernel_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// CLOCK_MONOTONIC in nanoseconds. Async-signal-safe.
long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The executable segments of the C library and the dynamic loader: code that may hold the
// allocator's, stdio's or the loader's locks, which the report needs. Found once, before the
// first time limit's action is installed; read by the handler after that.
struct code_range {
  std::uintptr_t begin;
  std::uintptr_t end;
};
code_range g_c_library[8];
std::atomic<int> g_c_library_ranges(0);

// Not async-signal-safe; runs inside dl_iterate_phdr.
bool names_c_library(char const* path) {
  char const* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  // The vDSO too: on 32-bit x86 the C library's system calls pass through it, with its locks held.
  return std::strncmp(base, "libc.so", 7) == 0 || std::strncmp(base, "ld-linux", 8) == 0 ||
         std::strncmp(base, "ld-musl", 7) == 0 || std::strncmp(base, "libc.musl", 9) == 0 ||
         std::strncmp(base, "linux-gate.so", 13) == 0 ||
         std::strncmp(base, "linux-vdso.so", 13) == 0;
}

// Not async-signal-safe; runs inside dl_iterate_phdr.
int collect_c_library(dl_phdr_info* info, std::size_t, void* data) {
  int& n = *static_cast<int*>(data);
  if (info->dlpi_name == 0 || !names_c_library(info->dlpi_name)) return 0;
  for (int i = 0; i < info->dlpi_phnum && n < 8; ++i) {
    ElfW(Phdr) const& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    std::uintptr_t const begin = info->dlpi_addr + ph.p_vaddr;
    g_c_library[n].begin = begin;
    g_c_library[n].end = begin + ph.p_memsz;
    ++n;
  }
  return 0;
}

// Not async-signal-safe.
void collect_c_library_once() {
  int n = 0;
  dl_iterate_phdr(collect_c_library, &n);
  g_c_library_ranges.store(n > 0 ? n : -1, std::memory_order_release);
}

pthread_once_t g_c_library_once = PTHREAD_ONCE_INIT;

// Not async-signal-safe (dl_iterate_phdr takes the loader's lock). Called before a time limit's
// action is installed, so the handler finds the ranges complete.
void find_c_library() { pthread_once(&g_c_library_once, collect_c_library_once); }

// The interrupted code was waiting in the kernel (sleep, read, a contended lock), not working:
// the instruction before it is a system call, and the call was cut short by this signal (it
// returns EINTR); or it stands at a system call, which the kernel restarts when the handler
// returns (an action with SA_RESTART rewinds the interrupted instruction to it) or which it was
// about to make. A call that merely completed, such as the mmap inside malloc, leaves its own
// result and counts as working. Async-signal-safe.
bool waiting_in_system_call(void const* pc, void const* ctx) {
  unsigned char const* const p = static_cast<unsigned char const*>(pc);
  ucontext_t const* const uc = static_cast<ucontext_t const*>(ctx);
#if defined(__x86_64__)
  return (p[0] == 0x0f && p[1] == 0x05) ||   // syscall, to be made or restarted
         (p[-2] == 0x0f && p[-1] == 0x05 &&  // syscall, just made
          uc->uc_mcontext.gregs[REG_RAX] == -EINTR);
#elif defined(__aarch64__)
  std::uint32_t at;
  std::uint32_t before;
  std::memcpy(&at, p, sizeof at);
  std::memcpy(&before, p - 4, sizeof before);
  return at == 0xd4000001u ||  // svc #0
         (before == 0xd4000001u && static_cast<long long>(uc->uc_mcontext.regs[0]) == -EINTR);
#elif defined(__i386__)
  // The C library enters the kernel through the vDSO, whose sysenter returns past an int $0x80.
  return (p[0] == 0xcd && p[1] == 0x80) ||
         (p[-2] == 0xcd && p[-1] == 0x80 && uc->uc_mcontext.gregs[REG_EAX] == -EINTR);
#else
  (void)p;
  (void)uc;
  return false;
#endif
}

// The interrupted code is working inside the C library, where it may hold a lock: a thread that
// waits in a system call there is not counted. Async-signal-safe.
bool working_in_c_library(void const* pc, void const* ctx) {
  int const n = g_c_library_ranges.load(std::memory_order_acquire);
  std::uintptr_t const p = reinterpret_cast<std::uintptr_t>(pc);
  for (int i = 0; i < n; ++i)
    if (p >= g_c_library[i].begin && p < g_c_library[i].end)
      return !waiting_in_system_call(pc, ctx);
  return false;
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_TRAP_PLATFORM_IPP
