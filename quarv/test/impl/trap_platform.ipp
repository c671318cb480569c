// SPDX-License-Identifier: MIT
// What the trap needs to know about the platform: the interrupted instruction and stack pointer in
// a signal's context (and how to set them to a caller's), the calling thread's kernel id, the
// monotonic clock, and whether the interrupted code waits in a system call. Part of the monitor's
// implementation.
//
// In the handler: everything here.
#ifndef QUARV_TEST_IMPL_TRAP_PLATFORM_IPP
#define QUARV_TEST_IMPL_TRAP_PLATFORM_IPP

#include <pthread.h>
#include <signal.h>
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

#if defined(__SANITIZE_THREAD__)
#define QUARV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARV_TSAN 1
#endif
#endif
#if !defined(QUARV_TSAN)
#define QUARV_TSAN 0
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QUARV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARV_ASAN 1
#endif
#endif
#if !defined(QUARV_ASAN)
#define QUARV_ASAN 0
#endif
#if QUARV_ASAN
#include <sanitizer/asan_interface.h>
#endif

// A function whose calls must stay real calls with their own entries in the caller's unwind
// table: not inlined, and (GCC) not analysed across the unit, which would otherwise learn that
// it cannot throw and drop the entry. Clang does no such analysis at this level.
#if defined(__clang__)
#define QUARV_KEPT_CALL __attribute__((noinline))
#elif defined(__GNUC__)
#define QUARV_KEPT_CALL __attribute__((noinline, noipa))
#else
#define QUARV_KEPT_CALL
#endif

#if defined(__clang__) || defined(__GNUC__)
// For the code that runs inside the handler. AddressSanitizer's fake stack frames, made there on
// the alternate stack, cannot follow a jump or an unwind out of it; worse, the collection of dead
// fake frames that a noreturn call (abort, a throw) schedules runs at the next fake frame made,
// and made on the alternate stack it takes every frame of the interrupted thread's own stack for
// dead.
#define QUARV_NO_ASAN __attribute__((no_sanitize("address")))
#else
#define QUARV_NO_ASAN
#endif

namespace quarv {
namespace detail {
namespace {

// The interrupted instruction. Async-signal-safe.
QUARV_NO_ASAN void const* interrupted_pc(void const* ctx) {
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

// The interrupted stack pointer. Async-signal-safe.
QUARV_NO_ASAN std::uintptr_t interrupted_sp(void const* ctx) {
  if (ctx == 0) return 0;
  ucontext_t const* uc = static_cast<ucontext_t const*>(ctx);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return 0;
#endif
}

// Sets a signal context to a caller's state at its call: the registers a function keeps for its
// caller (kept, in the unwinder's numbering `numbers`), the stack pointer, and a pc inside the call
// instruction (one byte past its start works for every personality: libgcc's takes a signal
// frame's pc as it is, libc++abi's looks one byte before it). Returns false where the platform is
// unknown here. Async-signal-safe.
QUARV_NO_ASAN bool set_context_to_caller(void* ctx, int const* numbers, std::uintptr_t const* kept,
                                         int count, std::uintptr_t sp,
                                         std::uintptr_t return_address) {
  ucontext_t* const uc = static_cast<ucontext_t*>(ctx);
#if defined(__x86_64__)
  for (int i = 0; i < count; ++i) {
    int const r = numbers[i];
    int const reg = r == 3    ? REG_RBX
                    : r == 6  ? REG_RBP
                    : r == 12 ? REG_R12
                    : r == 13 ? REG_R13
                    : r == 14 ? REG_R14
                              : REG_R15;
    uc->uc_mcontext.gregs[reg] = static_cast<greg_t>(kept[i]);
  }
  uc->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
  uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(return_address - 1);
  return true;
#elif defined(__i386__)
  for (int i = 0; i < count; ++i) {
    int const r = numbers[i];
    int const reg = r == 3 ? REG_EBX : r == 5 ? REG_EBP : r == 6 ? REG_ESI : REG_EDI;
    uc->uc_mcontext.gregs[reg] = static_cast<greg_t>(kept[i]);
  }
  uc->uc_mcontext.gregs[REG_ESP] = static_cast<greg_t>(sp);
  uc->uc_mcontext.gregs[REG_EIP] = static_cast<greg_t>(return_address - 1);
  return true;
#elif defined(__aarch64__)
  for (int i = 0; i < count; ++i) uc->uc_mcontext.regs[numbers[i]] = kept[i];
  uc->uc_mcontext.sp = sp;
  uc->uc_mcontext.pc = return_address - 1;
  return true;
#else
  (void)uc;
  (void)numbers;
  (void)kept;
  (void)count;
  (void)sp;
  (void)return_address;
  return false;
#endif
}

// The kernel's id of the calling thread. Async-signal-safe (a plain system call).
QUARV_NO_ASAN pid_t kernel_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Queues SIGALRM to the calling thread as a timer would send it, with value in si_value, and
// takes it at once: the signal comes while this very function is the interrupted code, so that
// the handler sees the program's own frames below it and no system function. The system call is
// made here (where the platform allows) rather than through the C library's syscall(), which
// would be the interrupted frame. Async-signal-safe.
// Not inlined, nor analysed by the compiler's passes over the whole unit: a call of it must have
// an exact entry in its caller's table, which the compiler gives only to a call that may throw.
QUARV_KEPT_CALL QUARV_NO_ASAN void queue_timer_signal_here(void* value) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = SIGALRM;
  info.si_code = SI_TIMER;
  info.si_value.sival_ptr = value;
  long const pid = syscall(SYS_getpid);
  long const tid = syscall(SYS_gettid);
#if defined(__x86_64__)
  long result;
  register long fourth __asm__("r10") = reinterpret_cast<long>(&info);
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "0"(static_cast<long>(SYS_rt_tgsigqueueinfo)), "D"(pid), "S"(tid),
                     "d"(static_cast<long>(SIGALRM)), "r"(fourth)
                   : "rcx", "r11", "memory");
  (void)result;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = SYS_rt_tgsigqueueinfo;
  register long x0 __asm__("x0") = pid;
  register long x1 __asm__("x1") = tid;
  register long x2 __asm__("x2") = SIGALRM;
  register long x3 __asm__("x3") = reinterpret_cast<long>(&info);
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
#elif defined(__i386__)
  long result;
  __asm__ volatile("int $0x80"
                   : "=a"(result)
                   : "0"(static_cast<long>(SYS_rt_tgsigqueueinfo)), "b"(pid), "c"(tid),
                     "d"(static_cast<long>(SIGALRM)), "S"(&info)
                   : "memory");
  (void)result;
#else
  syscall(SYS_rt_tgsigqueueinfo, pid, tid, SIGALRM, &info);
#endif
}

// CLOCK_MONOTONIC in nanoseconds. Async-signal-safe.
QUARV_NO_ASAN long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The interrupted code was waiting in the kernel (sleep, read, a contended lock), not working:
// the instruction before it is a system call, and the call was cut short by this signal (it
// returns EINTR); or it stands at a system call, which the kernel restarts when the handler
// returns (an action with SA_RESTART rewinds the interrupted instruction to it) or which it was
// about to make. A call that merely completed, such as the mmap inside malloc, leaves its own
// result and counts as working. Async-signal-safe.
QUARV_NO_ASAN bool waiting_in_system_call(void const* pc, void const* ctx) {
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

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_TRAP_PLATFORM_IPP
