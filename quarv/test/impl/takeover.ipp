// SPDX-License-Identifier: MIT
// Taking over a return: when a time limit expires while frames of the system's code are live (the
// allocator, the loader around a plugin's constructor, memcpy), the return address of the
// outermost of them is replaced with a landing stub, so that the limit takes effect the moment
// that function returns into the program's code, and not before. Part of the monitor's
// implementation.
//
// x86-64 keeps a return address at the caller's stack pointer less 8, where it is replaced after
// a check that it holds what the unwinder says; aarch64 keeps it in x30, saved where the callee's
// unwind information says, which libgcc's _Unwind_SetGR writes through to. Each thread has one of
// 64 stubs; its unwind information gives unwinders (an exception thrown inside the taken-over
// function, a debugger, the trap's own walks) the original caller. Elsewhere, with a shadow stack,
// or with every stub in use, there is no takeover: the limit looks again every millisecond.
//
// In the handler: take_over_return, takeover_is_live, in_landing. In normal context, after the
// taken-over function returns: quarv_landed.
#ifndef QUARV_TEST_IMPL_TAKEOVER_IPP
#define QUARV_TEST_IMPL_TAKEOVER_IPP

#include <signal.h>

#include <atomic>
#include <cstdint>

#include <quarv/test/impl/stack_walk.ipp>
#include <quarv/test/impl/system_code.ipp>
#include <quarv/test/impl/trap_platform.ipp>

#define QUARV_LANDING_STUBS 64

extern "C" {
// The saved return address of each stub, which the stub pushes (x86-64) or loads into x30
// (aarch64) before it enters the common landing.
QUARV_HIDDEN std::uintptr_t quarv_landing_returns[QUARV_LANDING_STUBS];
// Normal context, after a taken-over function has returned into the landing. Not
// async-signal-safe in general: it runs as the program's own code.
QUARV_HIDDEN void quarv_landed();
}

#if defined(__x86_64__)
// Stub i: `nop; pushq quarv_landing_returns+8*i(%rip); jmp quarv_landing_common`, 16 bytes. Before
// the push the CFI finds the saved address from the stub's own instruction: the return address
// column's value A is the stub's address, RA = *(A + 6 + disp32 at A + 2). The stub has a frame of
// its own (CFA = rsp + 8): with CFA = rsp its frame and its caller's would share one identity,
// which libgcc's second phase takes for the handler's frame. The common landing keeps what the
// function returned (rax, rdx, xmm0, xmm1) across the call of quarv_landed and returns to the
// caller when that returns.
asm(R"(
        .text
        .globl quarv_landing_stubs, quarv_landing_end
        .hidden quarv_landing_stubs, quarv_landing_end
        .p2align 4
quarv_landing_stubs:
        .cfi_startproc
        .cfi_def_cfa %rsp, 8
        .cfi_escape 0x16, 0x07, 2, 0x38, 0x1c
        .cfi_escape 0x16, 0x10, 21, 0x80, 0x02, 0x12, 0x94, 0x04, 0x0c, 0x00, 0x00, 0x00, 0x80, 0x27, 0x0c, 0x00, 0x00, 0x00, 0x80, 0x1c, 0x22, 0x23, 0x04, 0x06
        .set quarv_stub_index, 0
        .rept 64
        .p2align 4
        nop
        pushq quarv_landing_returns+8*quarv_stub_index(%rip)
        .cfi_remember_state
        .cfi_def_cfa_offset 8
        .cfi_restore %rsp
        .cfi_offset %rip, -8
        jmp quarv_landing_common
        .cfi_restore_state
        .set quarv_stub_index, quarv_stub_index+1
        .endr
        .cfi_endproc
        .p2align 4
        .type quarv_landing_common, @function
quarv_landing_common:
        .cfi_startproc
        subq $56, %rsp
        .cfi_adjust_cfa_offset 56
        movq %rax, 0(%rsp)
        movq %rdx, 8(%rsp)
        movdqu %xmm0, 16(%rsp)
        movdqu %xmm1, 32(%rsp)
        call quarv_landed
        movq 0(%rsp), %rax
        movq 8(%rsp), %rdx
        movdqu 16(%rsp), %xmm0
        movdqu 32(%rsp), %xmm1
        addq $56, %rsp
        .cfi_adjust_cfa_offset -56
        ret
        .cfi_endproc
        .size quarv_landing_common, .-quarv_landing_common
quarv_landing_end:
)");
#elif defined(__aarch64__)
// Stub i: `nop; adrp x16; ldr x30; b quarv_landing_common; .long offset`, 32 bytes apart. Before
// the load the CFI finds the saved address through the word after the branch: RA = *(A + 12 +
// sext(*(int32*)(A + 12))), A being x30, the stub's address. The common landing is an ordinary
// function entered as if called from the saved return address; it keeps x0, x1, d0 and d1.
asm(R"(
        .text
        .globl quarv_landing_stubs, quarv_landing_end
        .hidden quarv_landing_stubs, quarv_landing_end
        .p2align 5
quarv_landing_stubs:
        .cfi_startproc
        .cfi_def_cfa sp, 16
        .cfi_escape 0x16, 31, 2, 0x40, 0x1c
        .cfi_escape 0x16, 30, 19, 0x8e, 12, 0x12, 0x94, 0x04, 0x0c, 0x00, 0x00, 0x00, 0x80, 0x27, 0x0c, 0x00, 0x00, 0x00, 0x80, 0x1c, 0x22, 0x06
        .set quarv_stub_index, 0
        .rept 64
        .p2align 5
        nop
        adrp x16, quarv_landing_returns+8*quarv_stub_index
        ldr x30, [x16, #:lo12:quarv_landing_returns+8*quarv_stub_index]
        .cfi_remember_state
        .cfi_def_cfa sp, 0
        .cfi_restore sp
        .cfi_same_value 30
        b quarv_landing_common
        .long quarv_landing_returns+8*quarv_stub_index - .
        .cfi_restore_state
        .set quarv_stub_index, quarv_stub_index+1
        .endr
        .cfi_endproc
        .p2align 4
        .type quarv_landing_common, %function
quarv_landing_common:
        .cfi_startproc
        stp x29, x30, [sp, #-48]!
        .cfi_def_cfa_offset 48
        .cfi_offset 29, -48
        .cfi_offset 30, -40
        mov x29, sp
        stp x0, x1, [sp, #16]
        stp d0, d1, [sp, #32]
        bl quarv_landed
        ldp x0, x1, [sp, #16]
        ldp d0, d1, [sp, #32]
        ldp x29, x30, [sp], #48
        .cfi_restore 29
        .cfi_restore 30
        .cfi_def_cfa_offset 0
        ret
        .cfi_endproc
        .size quarv_landing_common, .-quarv_landing_common
quarv_landing_end:
)");
#endif

namespace quarv {
namespace detail {

// One thread's taken-over return, in its block.
struct return_takeover {
  int stub;                    // the thread's landing stub, or -1 before its first takeover
  volatile sig_atomic_t live;  // a return is taken over and not yet reached
  int kind;                    // the function_kind of the function whose return it is
};

// This thread's, or null (defined with the thread's block). Async-signal-safe.
QUARV_HIDDEN return_takeover* this_thread_takeover();

// What the landing does for a limit (defined with the time limits): the function that was taken
// over is of the given kind. Not async-signal-safe: normal context.
QUARV_HIDDEN void limit_after_landing(int kind);

namespace {

#if defined(__x86_64__)
std::uintptr_t const stub_size = 16;
std::uintptr_t const stub_entry = 1;  // past the nop, which return-address lookups land on
#elif defined(__aarch64__)
std::uintptr_t const stub_size = 32;
std::uintptr_t const stub_entry = 4;
#endif

std::atomic<unsigned long long> g_stubs_taken(0);  // one bit a stub

#if defined(__x86_64__) || defined(__aarch64__)
// The stub a thread lands on, claimed on its first takeover. Async-signal-safe (lock-free).
QUARV_NO_ASAN int claim_stub() {
  unsigned long long taken = g_stubs_taken.load(std::memory_order_relaxed);
  for (;;) {
    if (~taken == 0) return -1;
    int i = 0;
    while ((taken >> i) & 1ull) ++i;
    if (g_stubs_taken.compare_exchange_weak(taken, taken | (1ull << i), std::memory_order_acq_rel))
      return i;
  }
}
#endif

// A thread's end gives its stub back. Not async-signal-safe (it is not needed there).
void release_stub(return_takeover& r) {
  if (r.stub >= 0) g_stubs_taken.fetch_and(~(1ull << r.stub), std::memory_order_acq_rel);
  r.stub = -1;
  r.live = 0;
}

// The address a taken-over return goes to. Async-signal-safe.
QUARV_NO_ASAN std::uintptr_t stub_address(int i) {
#if defined(__x86_64__) || defined(__aarch64__)
  return reinterpret_cast<std::uintptr_t>(quarv_landing_stubs) + stub_size * i + stub_entry;
#else
  (void)i;
  return 0;
#endif
}

// Takes over the return of frame k of the walk w (its caller, k + 1, is the program's), of a
// function of the given kind. Returns false where it cannot be done. Async-signal-safe.
QUARV_NO_ASAN bool take_over_return(return_takeover& r, stack_walk& w, void const* ctx,
                                    std::uintptr_t trap_sp, int k, int kind) {
#if defined(__x86_64__) || defined(__aarch64__)
  if (g_shadow_stack || k + 1 >= w.count) return false;
  if (r.stub < 0) r.stub = claim_stub();
  if (r.stub < 0) return false;
  std::uintptr_t const ra = w.frames[k + 1].ip;
  std::uintptr_t const stub = stub_address(r.stub);
  quarv_landing_returns[r.stub] = ra;
  std::atomic_signal_fence(std::memory_order_seq_cst);
#if defined(__x86_64__)
  (void)ctx;
  (void)trap_sp;
  std::uintptr_t* const slot = reinterpret_cast<std::uintptr_t*>(w.frames[k + 1].sp - 8);
  if (*slot != ra) return false;
  *slot = stub;
#else
  w.act_at = k + 1;
  w.act_value = stub;
  walk_stack(w, ctx, trap_sp, 0, false);
  w.act_at = -1;
  if (!w.acted) return false;
#endif
  r.kind = kind;
  r.live = 1;
  return true;
#else
  (void)r;
  (void)w;
  (void)ctx;
  (void)trap_sp;
  (void)k;
  (void)kind;
  return false;
#endif
}

// Whether a walk w from now still passes the thread's stub: the taken-over function has not
// returned, nor been left by an exception or a longjmp. Async-signal-safe.
QUARV_NO_ASAN bool takeover_is_live(return_takeover const& r, stack_walk const& w) {
  std::uintptr_t const stub = stub_address(r.stub);
  for (int i = 0; i < w.count; ++i)
    if (w.frames[i].ip == stub) return true;
  return false;
}

}  // namespace
}  // namespace detail
}  // namespace quarv

// A taken-over function has returned into the landing, in the program's own code: what is left
// of the call is the time limit's. A takeover that went stale (an exception or a longjmp left the
// function, and another landing came first) does nothing. Not async-signal-safe: normal context.
extern "C" void quarv_landed() {
  quarv::detail::return_takeover* const r = quarv::detail::this_thread_takeover();
  if (r == 0 || !r->live) return;
  r->live = 0;
  quarv::detail::limit_after_landing(r->kind);
}

#endif  // QUARV_TEST_IMPL_TAKEOVER_IPP
