// SPDX-License-Identifier: MIT
// Which code is the system's: the C library, the dynamic loader, the C++ runtime and its unwinder,
// and the library that provides malloc. A call is not ended while such a frame is live (it may
// hold a lock the report and the program need), and the trap knows a few of their functions by
// name: the waits built for cancellation, the lock acquisitions, the allocator's functions and the
// ones that raise a signal on purpose (abort). Collected once, before the first limit or trap
// needs them, outside any handler; read-only after that. Part of the monitor's implementation.
//
// In the handler: is_system_code, function_kind_at, in_allocator. Never in it: prepare_system_code
// and what it calls, which take the loader's lock.
#ifndef QUARV_TEST_IMPL_SYSTEM_CODE_IPP
#define QUARV_TEST_IMPL_SYSTEM_CODE_IPP

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <quarv/test/impl/signal_mask.ipp>
#include <quarv/test/impl/trap_platform.ipp>

namespace quarv {
namespace detail {
namespace {

// What the trap knows of a system function.
enum function_kind {
  other_function = 0,
  cancellable_wait = 1,   // a wait glibc built for cancellation: it can be unwound while blocked
  lock_wait = 2,          // a mutex acquisition: a blocked waiter is registered nowhere
  shared_lock_wait = 3,   // a read-write lock acquisition: a waiting reader is registered
  allocator = 4,          // malloc and its relatives: an abort inside them means a corrupt heap
  raises_on_purpose = 5,  // abort, raise, a failed assert: frames that can be left behind
  kernel_entry = 6        // the vDSO, through which the C library enters the kernel (i686)
};

struct code_range {
  std::uintptr_t begin;
  std::uintptr_t end;
  int kind;
};

code_range g_system[64];
int g_system_count = 0;
code_range g_functions[192];
int g_function_count = 0;
code_range g_allocator_library = {0, 0, 0};  // the provider of malloc, when it is not the C library
bool g_shadow_stack = false;                 // return addresses are checked by the processor
bool g_libgcc_unwinder = true;               // the C++ runtime unwinds with libgcc's unwinder
std::atomic<int> g_system_ready(0);

// Not async-signal-safe; runs inside dl_iterate_phdr.
bool names_system_library(char const* path) {
  static char const* const names[] = {
      "libc.so",       "ld-linux",  "ld-musl",      "libc.musl",     "libstdc++.so",
      "libgcc_s.so",   "libc++.so", "libc++abi.so", "libunwind.so",  "libm.so",
      "libpthread.so", "libdl.so",  "librt.so",     "linux-vdso.so", "linux-gate.so"};
  char const* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  for (char const* n : names)
    if (std::strncmp(base, n, std::strlen(n)) == 0) return true;
  return false;
}

// The definition that calls reach: dlsym, not the address of the function, which in a program
// that is not position-independent is that program's own PLT entry. Not async-signal-safe.
std::uintptr_t definition_of(char const* name) {
  return reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, name));
}

// Not async-signal-safe; runs inside dl_iterate_phdr.
int collect_system(dl_phdr_info* info, std::size_t, void*) {
  char const* const name = info->dlpi_name != 0 ? info->dlpi_name : "";
  bool const system = name[0] != '\0' && names_system_library(name);
  std::uintptr_t const malloc_at = definition_of("malloc");
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    ElfW(Phdr) const& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    std::uintptr_t const begin = info->dlpi_addr + ph.p_vaddr;
    std::uintptr_t const end = begin + ph.p_memsz;
    bool const provider = malloc_at >= begin && malloc_at < end;
    // Another allocator (jemalloc, tcmalloc) in a library of its own is the system's too; one
    // built into the program itself is known by its functions only.
    if (provider && !system && name[0] != '\0') g_allocator_library = code_range{begin, end, 0};
    if ((system || (provider && name[0] != '\0')) && g_system_count < 64)
      g_system[g_system_count++] = code_range{begin, end, 0};
    bool const vdso = std::strncmp(name, "linux-gate.so", 13) == 0 ||
                      std::strncmp(name, "linux-vdso.so", 13) == 0;
    if (vdso && g_function_count < 192)
      g_functions[g_function_count++] = code_range{begin, end, kernel_entry};
  }
  return 0;
}

// Notes one function by its symbol's extent. Not async-signal-safe.
void add_function(void* library, char const* name, int kind) {
  void* const at = dlsym(library, name);
  if (at == 0 || g_function_count >= 192) return;
  Dl_info info;
  void* entry = 0;
  if (dladdr1(at, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == 0) return;
  ElfW(Sym) const* const symbol = static_cast<ElfW(Sym) const*>(entry);
  if (symbol->st_size == 0) return;
  std::uintptr_t const begin = reinterpret_cast<std::uintptr_t>(at);
  g_functions[g_function_count++] = code_range{begin, begin + symbol->st_size, kind};
}

// Not async-signal-safe.
void collect_functions() {
  static char const* const waits[] = {"read",
                                      "write",
                                      "pread",
                                      "pread64",
                                      "pwrite",
                                      "pwrite64",
                                      "readv",
                                      "writev",
                                      "recv",
                                      "recvfrom",
                                      "recvmsg",
                                      "send",
                                      "sendto",
                                      "sendmsg",
                                      "accept",
                                      "accept4",
                                      "connect",
                                      "poll",
                                      "ppoll",
                                      "select",
                                      "pselect",
                                      "epoll_wait",
                                      "epoll_pwait",
                                      "nanosleep",
                                      "clock_nanosleep",
                                      "sleep",
                                      "usleep",
                                      "pause",
                                      "sigsuspend",
                                      "sigwait",
                                      "sigwaitinfo",
                                      "sigtimedwait",
                                      "wait",
                                      "waitpid",
                                      "waitid",
                                      "wait4",
                                      "system",
                                      "pthread_cond_wait",
                                      "pthread_cond_timedwait",
                                      "pthread_cond_clockwait",
                                      "pthread_join",
                                      "sem_wait",
                                      "sem_timedwait",
                                      "sem_clockwait",
                                      "msgrcv",
                                      "msgsnd",
                                      "open",
                                      "open64",
                                      "openat",
                                      "openat64",
                                      "close",
                                      "fsync",
                                      "fdatasync",
                                      "tcdrain",
                                      "lockf",
                                      "fcntl",
                                      "fcntl64",
                                      "fgets",
                                      "fgetc",
                                      "getc",
                                      "fread",
                                      "getline",
                                      "getdelim",
                                      "fputs",
                                      "fwrite",
                                      "fputc",
                                      "fflush",
                                      "fclose",
                                      "fopen",
                                      "fopen64"};
  static char const* const allocator_functions[] = {"malloc",
                                                    "free",
                                                    "calloc",
                                                    "realloc",
                                                    "reallocarray",
                                                    "memalign",
                                                    "aligned_alloc",
                                                    "posix_memalign",
                                                    "valloc",
                                                    "pvalloc",
                                                    "malloc_usable_size",
                                                    "malloc_trim",
                                                    "cfree",
                                                    "__libc_malloc",
                                                    "__libc_free",
                                                    "__libc_calloc",
                                                    "__libc_realloc",
                                                    "__libc_memalign"};
  static char const* const raising[] = {
      "abort", "raise", "__assert_fail", "__assert_perror_fail", "pthread_kill", "kill", "tgkill"};
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (libc == 0) libc = RTLD_DEFAULT;
  for (char const* n : waits) add_function(libc, n, cancellable_wait);
  add_function(libc, "pthread_mutex_lock", lock_wait);
  add_function(libc, "pthread_mutex_timedlock", lock_wait);
  add_function(libc, "pthread_mutex_clocklock", lock_wait);
  add_function(libc, "pthread_rwlock_rdlock", shared_lock_wait);
  add_function(libc, "pthread_rwlock_wrlock", shared_lock_wait);
  add_function(libc, "pthread_rwlock_timedrdlock", shared_lock_wait);
  add_function(libc, "pthread_rwlock_timedwrlock", shared_lock_wait);
  for (char const* n : raising) add_function(libc, n, raises_on_purpose);
  for (char const* n : allocator_functions) add_function(libc, n, allocator);
  for (char const* n : allocator_functions) add_function(RTLD_DEFAULT, n, allocator);
  // The C++ runtimes' own waits and their way to abort.
  static char const* const runtimes[] = {"libstdc++.so.6", "libc++.so.1", "libc++abi.so.1"};
  for (char const* r : runtimes) {
    void* const h = dlopen(r, RTLD_NOW | RTLD_NOLOAD);
    if (h == 0) continue;
    add_function(h, "_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE", cancellable_wait);
    add_function(h,
                 "_ZNSt11this_thread11__sleep_forENSt6chrono8durationIlSt5ratioILl1ELl1EEEENS1_"
                 "IlS2_ILl1ELl1000000000EEEE",
                 cancellable_wait);
    add_function(h, "_ZNSt3__118condition_variable4waitERNS_11unique_lockINS_5mutexEEE",
                 cancellable_wait);
    add_function(h, "_ZNSt3__15mutex4lockEv", lock_wait);
    add_function(h, "_ZSt9terminatev", raises_on_purpose);
    add_function(h, "__cxa_call_terminate", raises_on_purpose);
    add_function(h, "__cxa_pure_virtual", raises_on_purpose);
    dlclose(h);
  }
  if (libc != RTLD_DEFAULT) dlclose(libc);
}

// Whether the processor checks return addresses against a shadow stack (x86 CET): a return taken
// over would then fault. Not async-signal-safe.
bool shadow_stack_enabled() {
  int const fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  ssize_t const n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char const* const line = std::strstr(text, "x86_Thread_features:");
  if (line == 0) return false;
  char const* const eol = std::strchr(line, '\n');
  char const* const shstk = std::strstr(line, "shstk");
  return shstk != 0 && (eol == 0 || shstk < eol);
}

// Not async-signal-safe.
void collect_system_code() {
  signals_held const held;  // dlsym may allocate: see signals_held
  dl_iterate_phdr(collect_system, 0);
  collect_functions();
  g_shadow_stack = shadow_stack_enabled();
  Dl_info info;
  void* const unwinder = dlsym(RTLD_DEFAULT, "_Unwind_ForcedUnwind");
  g_libgcc_unwinder = unwinder != 0 && dladdr(unwinder, &info) != 0 && info.dli_fname != 0 &&
                      std::strstr(info.dli_fname, "libgcc_s") != 0;
  g_system_ready.store(1, std::memory_order_release);
}

pthread_once_t g_system_once = PTHREAD_ONCE_INIT;

// Not async-signal-safe (dl_iterate_phdr takes the loader's lock). Called before a trap that
// could end a call is installed, so that the handler finds the ranges complete. Libraries of the
// system loaded after that are taken for the program's own.
void prepare_system_code() { pthread_once(&g_system_once, collect_system_code); }

// Async-signal-safe.
QUARV_NO_ASAN bool is_system_code(std::uintptr_t a) {
  if (g_system_ready.load(std::memory_order_acquire) == 0) return false;
  for (int i = 0; i < g_system_count; ++i)
    if (a >= g_system[i].begin && a < g_system[i].end) return true;
  return false;
}

// What is known of the function at a, or other_function. Async-signal-safe.
QUARV_NO_ASAN int function_kind_at(std::uintptr_t a) {
  if (g_system_ready.load(std::memory_order_acquire) == 0) return other_function;
  for (int i = 0; i < g_function_count; ++i)
    if (a >= g_functions[i].begin && a < g_functions[i].end) return g_functions[i].kind;
  return other_function;
}

// a lies in the allocator: one of its functions, or the library that provides it.
// Async-signal-safe.
QUARV_NO_ASAN bool in_allocator(std::uintptr_t a) {
  return function_kind_at(a) == allocator ||
         (a >= g_allocator_library.begin && a < g_allocator_library.end);
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_SYSTEM_CODE_IPP
