// SPDX-License-Identifier: MIT
// What the monitor saw of the trapped signal that ended a call: the signal, its code, the faulting
// and interrupted addresses, and the interrupted thread's return addresses. Captured inside the
// signal handler without allocating; turned into names only when asked (quarv/test/backtrace.hpp).
#ifndef QUARV_TEST_SIGNAL_RECORD_HPP
#define QUARV_TEST_SIGNAL_RECORD_HPP

#include <quarv/test/detail/export.hpp>

namespace quarv {

/// The record of one trapped signal. A plain aggregate, so the handler can fill it in place.
struct signal_record {
  static int const max_frames = 64;  ///< the most return addresses kept

  int signal;                      ///< the signal number, SIGSEGV for example
  int code;                        ///< its si_code: SEGV_MAPERR, SI_USER, SI_TIMER...
  void const* fault_address;       ///< si_addr for SIGSEGV, SIGBUS and SIGFPE; null otherwise
  void const* instruction;         ///< the interrupted instruction
  int frame_count;                 ///< how many of frames are set
  void const* frames[max_frames];  ///< innermost first; frames[0] is the interrupted instruction
};

/// The record behind this thread's last report, or null when that report came from an exception
/// (or this thread has had none). Valid until the next report on the same thread.
QUARV_EXPORT signal_record const* last_signal_record();

namespace detail {
// Turns the walk of the return addresses on or off (on by default); the signal, its code and the
// addresses are always recorded. For measuring what the walk costs.
QUARV_EXPORT void set_signal_capture(bool on);
}  // namespace detail

}  // namespace quarv

#endif  // QUARV_TEST_SIGNAL_RECORD_HPP
