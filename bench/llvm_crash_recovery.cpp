// SPDX-License-Identifier: MIT
// Compiled only when llvm-config found LLVM's development files.
#include "llvm_crash_recovery.hpp"

#include <llvm/Support/CrashRecoveryContext.h>

#include "bodies.hpp"
#include "faults.hpp"

// Runs each body in a fresh recovery context; without llvm_enable first, RunSafely calls it
// unprotected and the null write kills the process.
void quarv_bench::llvm_enable() { llvm::CrashRecoveryContext::Enable(); }

void quarv_bench::llvm_disable() { llvm::CrashRecoveryContext::Disable(); }

bool quarv_bench::llvm_success() {
  llvm::CrashRecoveryContext context;
  int result = 0;
  bool const ran = context.RunSafely([&result] { result = succeeding_body(); });
  return ran && result == 42;
}

bool quarv_bench::llvm_fault() {
  llvm::CrashRecoveryContext context;
  // RunSafely returns false after a crash, hence the negation: a write that returns normally
  // yields false.
  return !context.RunSafely([] { quarv_test::write_through_null(); });
}
