// SPDX-License-Identifier: MIT
// The signals the trap takes, in one table: each one's number, name, report and the field in which
// a trap keeps the action it replaced. Installation, chaining, the report of a trapped signal and
// fork all read this table; nothing else lists the signals. Part of the monitor's implementation.
//
// In the handler: signal_index and saved_action.
#ifndef QUARV_TEST_IMPL_TRAPPED_SIGNALS_IPP
#define QUARV_TEST_IMPL_TRAPPED_SIGNALS_IPP

#include <signal.h>

#include <quarv/test/detail/trap.hpp>
#include <quarv/test/impl/trap_platform.ipp>

// A literal and its length without the terminator, for the table's constant initialisation.
#define QUARV_LITERAL(text) text, sizeof(text) - 1

namespace quarv {
namespace detail {

trapped_signal const signal_handler::s_signals[6] = {
    {SIGFPE, "SIGFPE", execution_exception::system_error,
     QUARV_LITERAL("signal: SIGFPE (arithmetic exception)"), &signal_handler::m_old_SIGFPE_action},
    {SIGTRAP, "SIGTRAP", execution_exception::system_error,
     QUARV_LITERAL("signal: SIGTRAP (perhaps integer divide by zero)"),
     &signal_handler::m_old_SIGTRAP_action},
    {SIGSEGV, "SIGSEGV", execution_exception::system_fatal_error,
     QUARV_LITERAL("signal: memory access violation"), &signal_handler::m_old_SIGSEGV_action},
    {SIGBUS, "SIGBUS", execution_exception::system_fatal_error,
     QUARV_LITERAL("signal: memory access violation"), &signal_handler::m_old_SIGBUS_action},
    {SIGABRT, "SIGABRT", execution_exception::system_error,
     QUARV_LITERAL("signal: SIGABRT (application abort requested)"),
     &signal_handler::m_old_SIGABRT_action},
    {SIGALRM, "SIGALRM", execution_exception::timeout_error,
     QUARV_LITERAL("signal: SIGALRM (timeout while executing function)"),
     &signal_handler::m_old_SIGALRM_action},
};

namespace {

int const alarm_index = signal_handler::fault_count;  // SIGALRM's row

// The row of sig in the table, or -1. Async-signal-safe.
QUARV_NO_ASAN int signal_index(int sig) {
  for (int i = 0; i < 6; ++i)
    if (signal_handler::s_signals[i].number == sig) return i;
  return -1;
}

// Where trap t keeps the action that row i had before t installed its own. Async-signal-safe.
QUARV_NO_ASAN struct sigaction& saved_action(signal_handler& t, int i) {
  return t.*signal_handler::s_signals[i].saved;
}

// The same, to read. Async-signal-safe.
QUARV_NO_ASAN struct sigaction const& saved_action(signal_handler const& t, int i) {
  return t.*signal_handler::s_signals[i].saved;
}

// The report of a trapped signal: the row's code and message, or an unrecognized signal's; or of
// a call the trap could not make. Async-signal-safe (it only builds a value).
unix_signal_exception signal_exception_for(int sig) {
  if (sig == signal_handler::limit_unavailable)
    return unix_signal_exception(
        execution_exception::system_error,
        unit_test::const_string(QUARV_LITERAL(
            "monitor: the time limit could not be set (no timer could be made), so the function "
            "was not run")));
  if (sig == signal_handler::reentered)
    return unix_signal_exception(
        execution_exception::system_error,
        unit_test::const_string(QUARV_LITERAL(
            "monitor: called from a signal handler that interrupted the monitor's own "
            "installation on this thread, so the function was not run")));
  int const i = signal_index(sig);
  if (i < 0)
    return unix_signal_exception(
        execution_exception::system_error,
        unit_test::const_string(QUARV_LITERAL("signal: unrecognized signal")));
  trapped_signal const& row = signal_handler::s_signals[i];
  return unix_signal_exception(row.code, unit_test::const_string(row.message, row.message_size));
}

}  // namespace
}  // namespace detail
}  // namespace quarv

#endif  // QUARV_TEST_IMPL_TRAPPED_SIGNALS_IPP
