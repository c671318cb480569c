// SPDX-License-Identifier: MIT
// LLVM's CrashRecoveryContext on the same bodies, for comparison: it installs its handlers once
// per process and keeps them, where execute() restores the program's after every call.
#ifndef QUARV_BENCH_LLVM_CRASH_RECOVERY_HPP
#define QUARV_BENCH_LLVM_CRASH_RECOVERY_HPP

namespace quarv_bench {

void llvm_enable();   // CrashRecoveryContext::Enable(): its handlers installed
void llvm_disable();  // and removed again
bool llvm_success();  // RunSafely on the succeeding body; true when it returned 42
bool llvm_fault();    // RunSafely on a null write; true when the crash was recovered

}  // namespace quarv_bench

#endif  // QUARV_BENCH_LLVM_CRASH_RECOVERY_HPP
