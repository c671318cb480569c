// SPDX-License-Identifier: MIT
// A program run by the library's main that does one thing whose outcome is the processor's to
// decide. argv[1] picks it:
//   int_divide    an integer division by zero, then print the quotient
//   float_divide  a floating-point division by zero, then print the quotient
//   builtin_trap  __builtin_trap(), the compiler's deliberate trap instruction
//   smashed_stack a load through a stack pointer set to an unmapped page: the walk of the return
//                 addresses, which reads the stack, faults inside the handler in turn
#include <iostream>
#include <string>

// Sets the stack pointer (and the frame pointer) to the first page, which is never mapped, and
// loads through it. The unwind information says the return address lies at the stack pointer, so
// the walk that starts from this frame reads that page too. Written whole in assembly: a compiler
// would not leave the stack pointer to the code in between.
extern "C" int platform_fault_with_stack_smashed();
#if defined(__x86_64__)
#define PLATFORM_SMASHED_STACK 1
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".type platform_fault_with_stack_smashed, @function\n"
    "platform_fault_with_stack_smashed:\n"
    ".cfi_startproc\n"
    "  movq $0x1000, %rsp\n"
    "  movq $0x1000, %rbp\n"
    "  movq (%rsp), %rax\n"
    "  ret\n"
    ".cfi_endproc\n"
    ".size platform_fault_with_stack_smashed, .-platform_fault_with_stack_smashed\n");
#elif defined(__i386__)
#define PLATFORM_SMASHED_STACK 1
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".type platform_fault_with_stack_smashed, @function\n"
    "platform_fault_with_stack_smashed:\n"
    ".cfi_startproc\n"
    "  movl $0x1000, %esp\n"
    "  movl $0x1000, %ebp\n"
    "  movl (%esp), %eax\n"
    "  ret\n"
    ".cfi_endproc\n"
    ".size platform_fault_with_stack_smashed, .-platform_fault_with_stack_smashed\n");
#elif defined(__aarch64__)
#define PLATFORM_SMASHED_STACK 1
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".type platform_fault_with_stack_smashed, %function\n"
    "platform_fault_with_stack_smashed:\n"
    ".cfi_startproc\n"
    "  mov x9, #0x1000\n"
    "  mov sp, x9\n"
    "  mov x29, x9\n"
    "  ldr x0, [sp]\n"
    "  ret\n"
    ".cfi_endproc\n"
    ".size platform_fault_with_stack_smashed, .-platform_fault_with_stack_smashed\n");
#else
#define PLATFORM_SMASHED_STACK 0
#endif

namespace {

// Volatile operands, so the compiler neither folds the division nor drops it; UndefinedBehavior-
// Sanitizer is kept out, since it would report the division instead of letting it happen.
__attribute__((noinline, no_sanitize("undefined"))) int int_divide() {
  int volatile zero = 0;
  int volatile q = 7 / zero;
  std::cout << "7 / 0 = " << q << std::endl;
  return 0;
}

__attribute__((noinline, no_sanitize("undefined"))) int float_divide() {
  double volatile zero = 0.0;
  double volatile q = 7.0 / zero;
  std::cout << "7.0 / 0 = " << q << std::endl;
  return 0;
}

}  // namespace

int cpp_main(int argc, char* argv[]) {
  std::string const mode = argc > 1 ? argv[1] : "";
  if (mode == "int_divide") return int_divide();
  if (mode == "float_divide") return float_divide();
  if (mode == "builtin_trap") __builtin_trap();
#if PLATFORM_SMASHED_STACK
  if (mode == "smashed_stack") return platform_fault_with_stack_smashed();
#endif
  std::cout << "unknown mode '" << mode << "'" << std::endl;
  return 2;
}
