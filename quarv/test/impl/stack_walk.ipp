// SPDX-License-Identifier: MIT
// The walk of the interrupted thread's stack from the handler: one walk gives both the signal's
// record (its return addresses) and what the trap needs to end the call well: for each frame
// between the interrupted instruction and the trap, whose code it is (the program's or the
// system's) and what the C++ runtime could do there (nothing to run, a cleanup to run, or
// terminate: its call site has no entry in the frame's table). Part of the monitor's
// implementation.
//
// The walk uses libgcc's unwinder, whose frame lookup takes no lock (glibc 2.35 and later:
// _dl_find_object). Where the C++ runtime unwinds with another one (LLVM's, under libc++abi),
// whose lookup takes the loader's lock, a private copy of libgcc serves the walks. The walk is
// guarded: a fault of its own ends it, and it then proves nothing.
//
// In the handler: walk_stack, walk_frame, lsda_state and the readers it uses. Never in it:
// prepare_walker.
#ifndef QUARV_TEST_IMPL_STACK_WALK_IPP
#define QUARV_TEST_IMPL_STACK_WALK_IPP

#include <dlfcn.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unwind.h>

#include <cstdint>
#include <cstring>

#include <quarv/test/impl/signal_mask.ipp>
#include <quarv/test/impl/system_code.ipp>
#include <quarv/test/impl/trap_platform.ipp>
#include <quarv/test/signal_record.hpp>

// ThreadSanitizer keeps its own list of jump points and drops, at each new one, those deeper on
// the stack than it; a jump point made on the alternate stack makes it drop the trap's own. Under
// it the walk goes unguarded.
#if defined(__SANITIZE_THREAD__)
#define QUARV_GUARDED_WALK 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARV_GUARDED_WALK 0
#endif
#endif
#if !defined(QUARV_GUARDED_WALK)
#define QUARV_GUARDED_WALK 1
#endif

extern "C" {
#if defined(__x86_64__) || defined(__aarch64__)
// The landing stubs and the common landing of a taken-over return (takeover.ipp).
extern char quarv_landing_stubs[] QUARV_HIDDEN;
extern char quarv_landing_end[] QUARV_HIDDEN;
#endif
}

namespace quarv {
namespace detail {
namespace {

// The code is on its way through a stub or the common landing of a taken-over return.
// Async-signal-safe.
QUARV_NO_ASAN bool in_landing(void const* pc) {
#if defined(__x86_64__) || defined(__aarch64__)
  std::uintptr_t const p = reinterpret_cast<std::uintptr_t>(pc);
  return p >= reinterpret_cast<std::uintptr_t>(quarv_landing_stubs) &&
         p < reinterpret_cast<std::uintptr_t>(quarv_landing_end);
#else
  (void)pc;
  return false;
#endif
}

// The unwinder's entry points the walks use.
struct walker {
  _Unwind_Reason_Code (*backtrace)(_Unwind_Trace_Fn, void*);
  _Unwind_Ptr (*ip_info)(_Unwind_Context*, int*);
  _Unwind_Word (*cfa)(_Unwind_Context*);
  _Unwind_Word (*gr)(_Unwind_Context*, int);
  void (*set_gr)(_Unwind_Context*, int, _Unwind_Word);
  void* (*lsda)(_Unwind_Context*);
  _Unwind_Ptr (*region)(_Unwind_Context*);
};

walker g_walker = {_Unwind_Backtrace,     _Unwind_GetIPInfo, _Unwind_GetCFA,
                   _Unwind_GetGR,         _Unwind_SetGR,     _Unwind_GetLanguageSpecificData,
                   _Unwind_GetRegionStart};
bool g_walker_writes_slots = true;  // SetGR writes through to the frame's save slot (libgcc)

// Ends a walk at its first frame. Async-signal-safe.
_Unwind_Reason_Code stop_at_once(_Unwind_Context*, void*) { return _URC_END_OF_STACK; }

// Chooses the walks' unwinder and sets it up, once, outside any handler. Not async-signal-safe.
void choose_walker() {
  signals_held const held;  // dlmopen allocates: see signals_held
  if (!g_libgcc_unwinder) {
    // A copy of libgcc in a link-map namespace of its own binds to its own frame lookup.
    if (void* const g = dlmopen(LM_ID_NEWLM, "libgcc_s.so.1", RTLD_NOW)) {
      walker w;
      w.backtrace = reinterpret_cast<_Unwind_Reason_Code (*)(_Unwind_Trace_Fn, void*)>(
          dlsym(g, "_Unwind_Backtrace"));
      w.ip_info =
          reinterpret_cast<_Unwind_Ptr (*)(_Unwind_Context*, int*)>(dlsym(g, "_Unwind_GetIPInfo"));
      w.cfa = reinterpret_cast<_Unwind_Word (*)(_Unwind_Context*)>(dlsym(g, "_Unwind_GetCFA"));
      w.gr = reinterpret_cast<_Unwind_Word (*)(_Unwind_Context*, int)>(dlsym(g, "_Unwind_GetGR"));
      w.set_gr = reinterpret_cast<void (*)(_Unwind_Context*, int, _Unwind_Word)>(
          dlsym(g, "_Unwind_SetGR"));
      w.lsda = reinterpret_cast<void* (*)(_Unwind_Context*)>(
          dlsym(g, "_Unwind_GetLanguageSpecificData"));
      w.region =
          reinterpret_cast<_Unwind_Ptr (*)(_Unwind_Context*)>(dlsym(g, "_Unwind_GetRegionStart"));
      if (w.backtrace && w.ip_info && w.cfa && w.gr && w.set_gr && w.lsda && w.region) {
        g_walker = w;
      } else {
        g_walker_writes_slots = false;
      }
    } else {
      g_walker_writes_slots = false;
    }
  }
  g_walker.backtrace(stop_at_once, 0);
}

pthread_once_t g_walker_once = PTHREAD_ONCE_INIT;

// Not async-signal-safe.
void prepare_walker() {
  prepare_system_code();
  pthread_once(&g_walker_once, choose_walker);
}

// The registers a function keeps for its caller, as the unwinder numbers them: what the context
// of a frame must have to continue from it.
#if defined(__x86_64__)
int const kept_registers[] = {3, 6, 12, 13, 14, 15};  // rbx rbp r12-r15
#elif defined(__i386__)
int const kept_registers[] = {3, 5, 6, 7};  // ebx ebp esi edi
#elif defined(__aarch64__)
int const kept_registers[] = {19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
#else
int const kept_registers[] = {0};
#endif
int const kept_count = sizeof kept_registers / sizeof kept_registers[0];

// What the runtime's personality could do in a frame, read from its table (the LSDA).
enum frame_state {
  no_table = 0,      // no table: nothing to run, the unwind passes
  nothing_here = 1,  // its call site has an entry without a landing pad: the unwind passes
  cleanup_here = 2,  // an entry with a landing pad: a destructor or a catch runs
  no_entry = 3       // no entry for this call site: the personality would terminate
};

// One frame between the interrupted instruction and the trap.
struct walked_frame {
  std::uintptr_t ip;  // as the unwinder gives it
  std::uintptr_t sp;  // the unwinder's CFA of this frame's context: its own stack pointer
  bool exact;         // the interrupted instruction itself (a signal frame), not a return address
  bool system;        // the system's code
  unsigned char state;
  unsigned char kind;  // the function_kind of a system frame
};

std::size_t const most_walked = 128;

// What one walk found.
struct stack_walk {
  walked_frame frames[most_walked];
  int count;
  bool reached_trap;  // every frame up to the trap was seen
  int last_no_entry;  // the outermost frame in no_entry state, or -1
  int last_left;      // the outermost frame in no_entry state or of the system's code, or -1
  std::uintptr_t kept_after_no_entry[kept_count];  // the kept registers of the frame after them
  std::uintptr_t kept_after_left[kept_count];
  int act_at;  // a frame whose return address is to be replaced, or -1
  std::uintptr_t act_value;
  bool acted;
  volatile sig_atomic_t walking;  // a fault now is the walk's own
  sigjmp_buf guard;
  sigset_t mask;  // the handler's, while the walk runs with faults unblocked
};

// The ULEB128 and pointer encodings of the LSDA. Async-signal-safe.
QUARV_NO_ASAN std::uintptr_t read_uleb(unsigned char const*& p) {
  std::uintptr_t r = 0;
  int shift = 0;
  unsigned char byte;
  do {
    byte = *p++;
    r |= static_cast<std::uintptr_t>(byte & 0x7f) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0 && shift < 64);
  return r;
}

// Async-signal-safe.
QUARV_NO_ASAN bool read_encoded(unsigned char const*& p, unsigned encoding, std::uintptr_t& v) {
  switch (encoding & 0x0f) {
    case 0x00: {
      std::uintptr_t x;
      std::memcpy(&x, p, sizeof x);
      p += sizeof x;
      v = x;
      return true;
    }
    case 0x01: v = read_uleb(p); return true;
    case 0x02: {
      std::uint16_t x;
      std::memcpy(&x, p, 2);
      p += 2;
      v = x;
      return true;
    }
    case 0x03: {
      std::uint32_t x;
      std::memcpy(&x, p, 4);
      p += 4;
      v = x;
      return true;
    }
    case 0x04: {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      p += 8;
      v = static_cast<std::uintptr_t>(x);
      return true;
    }
    case 0x0b: {
      std::int32_t x;
      std::memcpy(&x, p, 4);
      p += 4;
      v = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(x));
      return true;
    }
  }
  return false;
}

// What the personality could do at ip (the instruction itself, or inside the call of a return
// address). GCC gives a call of a function it knows cannot throw no entry; clang gives it one
// without a pad. Async-signal-safe.
QUARV_NO_ASAN int lsda_state(_Unwind_Context* ctx, std::uintptr_t ip) {
  unsigned char const* p = static_cast<unsigned char const*>(g_walker.lsda(ctx));
  if (p == 0) return no_table;
  std::uintptr_t const start = g_walker.region(ctx);
  unsigned const lp_encoding = *p++;
  if (lp_encoding != 0xff) {
    std::uintptr_t lp_start;
    if (!read_encoded(p, lp_encoding, lp_start)) return cleanup_here;  // unknown: assume a pad
  }
  unsigned const tt_encoding = *p++;
  if (tt_encoding != 0xff) read_uleb(p);
  unsigned const cs_encoding = *p++;
  std::uintptr_t const length = read_uleb(p);
  unsigned char const* const end = p + length;
  while (p < end) {
    std::uintptr_t site, size, pad;
    if (!read_encoded(p, cs_encoding, site) || !read_encoded(p, cs_encoding, size) ||
        !read_encoded(p, cs_encoding, pad))
      return cleanup_here;
    read_uleb(p);  // the action
    if (ip < start + site) return no_entry;
    if (ip < start + site + size) return pad != 0 ? cleanup_here : nothing_here;
  }
  return no_entry;
}

// The state a walk works in.
struct walk_args {
  stack_walk* walk;
  signal_record* record;   // or null: no record wanted
  bool record_frames;      // more than the interrupted instruction
  std::uintptr_t pc;       // the interrupted instruction
  std::uintptr_t sp0;      // the interrupted stack pointer
  std::uintptr_t trap_sp;  // the trap's stack pointer at the call
  bool found;
  int skipped;
  bool keep_after_no_entry;  // the next frame's registers are wanted
  bool keep_after_left;
};

// One frame of the walk. Async-signal-safe: stores what it reads.
QUARV_NO_ASAN _Unwind_Reason_Code walk_frame(_Unwind_Context* ctx, void* arg) {
  walk_args& a = *static_cast<walk_args*>(arg);
  stack_walk& w = *a.walk;
  int before = 0;
  std::uintptr_t const ip = g_walker.ip_info(ctx, &before);
  if (!a.found) {
    // The handler's frames and the signal trampoline come first; the interrupted frame is the one
    // whose address is the interrupted instruction itself.
    if (ip == a.pc) {
      a.found = true;
    } else {
      return ++a.skipped > 32 ? _URC_END_OF_STACK : _URC_NO_REASON;
    }
  } else if (a.record != 0 && a.record_frames &&
             a.record->frame_count < signal_record::max_frames) {
    a.record->frames[a.record->frame_count++] = reinterpret_cast<void const*>(ip);
  }
  if (ip == 0) return _URC_END_OF_STACK;
  if (!w.reached_trap) {
    // The first frame's own stack pointer is the interrupted one: libgcc on aarch64 gives the
    // signal frame's context the signal context's address as its CFA.
    std::uintptr_t const sp = w.count == 0 ? a.sp0 : g_walker.cfa(ctx);
    if (sp >= a.trap_sp || w.count >= static_cast<int>(most_walked)) {
      w.reached_trap = sp >= a.trap_sp;
      if (w.act_at < 0 &&
          (a.record == 0 || !a.record_frames || a.record->frame_count >= signal_record::max_frames))
        return _URC_END_OF_STACK;
      return _URC_NO_REASON;
    }
    int const i = w.count;
    if (i == w.act_at) {
      // Taking over this frame's return: libgcc writes through to where the callee saved the
      // register that holds it (or to the signal context, for a leaf that has not).
#if defined(__aarch64__)
      if (g_walker_writes_slots && g_walker.gr(ctx, 30) == ip) {
        g_walker.set_gr(ctx, 30, w.act_value);
        w.acted = true;
      }
#endif
      return _URC_END_OF_STACK;
    }
    walked_frame& f = w.frames[i];
    std::uintptr_t const look = before != 0 ? ip : ip - 1;
    f.ip = ip;
    f.sp = sp;
    f.exact = before != 0;
    f.system = is_system_code(look);
    f.kind = static_cast<unsigned char>(f.system ? function_kind_at(look) : other_function);
    f.state = static_cast<unsigned char>(lsda_state(ctx, look));
    // Where the table can be trusted. An entry is exact only at a call the compiler thinks may
    // throw: elsewhere (an instruction that is not a call, a call of a function it knows cannot
    // throw) the compiler gives no entry, or lets a neighbouring entry run over it, whose pad may
    // destroy objects that are no longer there. So the interrupted instruction's frame is left
    // behind whenever it has a table, and so is a frame whose callee is a function of the system
    // that is not one of the cancellation points (declared as not throwing), or a landing.
    walked_frame const* const callee = i > 0 ? &w.frames[i - 1] : 0;
    if (f.state != no_table &&
        (f.exact || (callee != 0 && ((callee->system && callee->kind != cancellable_wait) ||
                                     in_landing(reinterpret_cast<void const*>(callee->ip))))))
      f.state = no_entry;
    for (int r = 0; r < kept_count && (a.keep_after_no_entry || a.keep_after_left); ++r) {
      std::uintptr_t const v = g_walker.gr(ctx, kept_registers[r]);
      if (a.keep_after_no_entry) w.kept_after_no_entry[r] = v;
      if (a.keep_after_left) w.kept_after_left[r] = v;
    }
    a.keep_after_no_entry = f.state == no_entry;
    a.keep_after_left = f.state == no_entry || f.system;
    if (a.keep_after_no_entry) w.last_no_entry = i;
    if (a.keep_after_left) w.last_left = i;
    w.count = i + 1;
  } else if (a.record == 0 || !a.record_frames ||
             a.record->frame_count >= signal_record::max_frames) {
    return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

// Walks from the signal context: the frames up to the trap into w (all when w.reached_trap), and
// the record's return addresses when record is given (the first is the interrupted instruction,
// as the caller set it). Returns whether the interrupted frame was found. A fault of the walk
// ends it. Async-signal-safe.
QUARV_NO_ASAN bool walk_stack(stack_walk& w, void const* ctx, std::uintptr_t trap_sp,
                              signal_record* record, bool record_frames) {
  walk_args a;
  a.walk = &w;
  a.record = record;
  a.record_frames = record_frames;
  a.pc = reinterpret_cast<std::uintptr_t>(interrupted_pc(ctx));
  a.sp0 = interrupted_sp(ctx);
  a.trap_sp = trap_sp;
  a.found = false;
  a.skipped = 0;
  a.keep_after_no_entry = false;
  a.keep_after_left = false;
  w.count = 0;
  w.reached_trap = false;
  w.last_no_entry = -1;
  w.last_left = -1;
  w.acted = false;
  if (a.pc == 0) return false;
  if (QUARV_GUARDED_WALK == 0 || sigsetjmp(w.guard, 0) == 0) {
    w.walking = 1;
    // A fault of the walk must reach the handler instead of killing the process; the mask the
    // handler runs with comes back after the walk.
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &faults, &w.mask);
    g_walker.backtrace(walk_frame, &a);
  } else {
    a.found = false;
    w.reached_trap = false;
  }
  w.walking = 0;
  pthread_sigmask(SIG_SETMASK, &w.mask, 0);
  return a.found;
}

// A fault of the walk itself reached the handler: the walk ends there, and what it gathered so
// far stands. Returns only when no walk was faulting. Async-signal-safe.
QUARV_NO_ASAN void end_faulted_walk(stack_walk* w, int sig) {
  if (w != 0 && w->walking && (sig == SIGSEGV || sig == SIGBUS)) {
    w->walking = 0;
    siglongjmp(w->guard, 1);
  }
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_STACK_WALK_IPP
