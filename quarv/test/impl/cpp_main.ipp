// SPDX-License-Identifier: MIT
// The monitored main: runs the program's cpp_main() under the execution monitor, prints the
// outcome and chooses the exit code. Compiled into the library that supplies main.
//
// In a handler: report_watchdog::expire only, the watchdog's SIGALRM handler.
#ifndef QUARV_TEST_IMPL_CPP_MAIN_IPP
#define QUARV_TEST_IMPL_CPP_MAIN_IPP

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <quarv/cstdlib.hpp>
#include <quarv/test/backtrace.hpp>
#include <quarv/test/detail/seconds.hpp>
#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/impl/report_line.ipp>
#include <quarv/test/signal_record.hpp>
#include <quarv/test/utils/basic_cstring/io.hpp>

// Defined by the program that links with the library.
int cpp_main(int argc, char* argv[]);

namespace {

// Carries main's arguments to cpp_main() through the monitor's callback.
class cpp_main_caller {
 public:
  cpp_main_caller(int argc, char** argv) : m_argc(argc), m_argv(argv) {}  // Async-signal-safe.
  int operator()() { return cpp_main(m_argc, m_argv); }                   // Not async-signal-safe.

 private:
  int m_argc;
  char** m_argv;
};

char const errors_line[] = "******** errors detected; see standard output for details ********\n";

// After a trapped signal the abandoned frames may hold a lock that printing needs: a fault inside
// the allocator leaves its lock held, and the first line written to standard output allocates the
// stream's buffer. The report is then written by this watchdog instead, byte for byte as main
// would have written it, and the process ends with the same exit code.
class report_watchdog {
 public:
  report_watchdog() : m_armed(false), m_left(0) {}  // Async-signal-safe.

  // Arms the watchdog for the report of code and what. Not async-signal-safe.
  void arm(int code, quarv::unit_test::const_string what) {
    line_sink put = {0};
    put("\n", 1);
    quarv::detail::put_report_line(put, code, what);
    s_line[put.n++] = '\n';  // the sink keeps room for it
    s_length = put.n;

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &report_watchdog::expire;
    sigemptyset(&sa.sa_mask);
    s_stage = nothing_written;
    sigaction(SIGALRM, &sa, &m_old);
    // A parent may have left SIGALRM blocked across exec: the watchdog must be heard all the same.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, &m_old_mask);
    m_left = alarm(seconds);
    m_armed = true;
  }

  // How much of the report is out: the watchdog writes only the rest.
  enum stage { nothing_written = 0, outcome_written = 1, errors_written = 2 };
  static unsigned const backtrace_seconds = 10;  // libdw may have much debug information to read

  // Notes the lines written so far; with seconds, restarts the clock with that much time.
  // Not async-signal-safe.
  void reached(stage s, unsigned seconds = 0) {
    if (!m_armed) return;
    s_stage = s;
    if (seconds != 0) alarm(seconds);
  }

  // The report has been written: the program's SIGALRM action and alarm come back.
  // Not async-signal-safe.
  void disarm() {
    if (!m_armed) return;
    alarm(m_left);
    sigaction(SIGALRM, &m_old, 0);
    pthread_sigmask(SIG_SETMASK, &m_old_mask, 0);
    m_armed = false;
  }

 private:
  static unsigned const seconds = 3;

  // Fills s_line, cut to its size, keeping room for the newline. Async-signal-safe.
  struct line_sink {
    std::size_t n;
    void operator()(char const* p, std::size_t size) {
      std::size_t const room = sizeof s_line - 1 - n;
      std::size_t const m = size < room ? size : room;
      std::memcpy(s_line + n, p, m);
      n += m;
    }
  };

  // Async-signal-safe: writes the prepared lines and ends the process.
  static void expire(int) {
    ssize_t r = 0;
    if (s_stage < outcome_written) r = write(STDOUT_FILENO, s_line, s_length);
    if (s_stage < errors_written) r = write(STDERR_FILENO, errors_line, sizeof errors_line - 1);
    (void)r;
    _exit(quarv::exit_exception_failure);
  }

  static char s_line[600];
  static std::size_t s_length;
  static volatile sig_atomic_t s_stage;
  bool m_armed;
  unsigned m_left;
  struct sigaction m_old;
  sigset_t m_old_mask;
};

char report_watchdog::s_line[600];
std::size_t report_watchdog::s_length = 0;
volatile sig_atomic_t report_watchdog::s_stage = report_watchdog::nothing_written;

}  // namespace

// Writes to a stream.
struct stream_sink {
  std::ostream* os;
  // Not async-signal-safe.
  void operator()(char const* p, std::size_t n) const {
    os->write(p, static_cast<std::streamsize>(n));
  }
};

// Exported even under hidden visibility: the program's start-up code must find it here.
// Not async-signal-safe.
QUARV_EXPORT int main(int argc, char* argv[]) {
  using quarv::unit_test::const_string;
  int result;
  quarv::signal_record const* trapped = 0;  // set when the failure was a trapped signal
  report_watchdog watchdog;

  const_string p(std::getenv("QUARV_TEST_CATCH_SYSTEM_ERRORS"));
  bool const catch_system_errors = p != "no";

  // A limit on the whole of cpp_main, in seconds; unset, empty or 0: none.
  long long limit_ns = 0;
  char const* const limit = std::getenv("QUARV_VESKAL_TIME_LIMIT");
  if (limit != 0 && *limit != '\0' && !quarv::detail::parse_seconds(limit, limit_ns)) {
    std::cerr << "QUARV_VESKAL_TIME_LIMIT=" << limit << " is not a number of seconds" << std::endl;
    return quarv::exit_exception_failure;
  }

  try {
    quarv::execution_monitor ex_mon;
    result = ex_mon.execute(quarv::unit_test::callback0<int>(cpp_main_caller(argc, argv)),
                            catch_system_errors, std::chrono::nanoseconds(limit_ns));
    if (result == 0) {
      result = quarv::exit_success;
    } else {
      std::cout << "\n**** error return code: " << result << std::endl;
      result = quarv::exit_failure;
    }
  } catch (quarv::execution_exception const& exex) {
    if (quarv::last_signal_record() != 0) watchdog.arm(static_cast<int>(exex.code()), exex.what());
    stream_sink out = {&std::cout};
    std::cout << '\n';
    quarv::detail::put_report_line(out, static_cast<int>(exex.code()), exex.what());
    std::cout << std::endl;
    watchdog.reached(report_watchdog::outcome_written);
    result = quarv::exit_exception_failure;
    trapped = quarv::last_signal_record();
  }

  // The outcome line above is flushed first, so the two streams keep their order on one pipe.
  if (result != quarv::exit_success) {
    std::cerr << "******** errors detected; see standard output for details ********" << std::endl;
    // Where it failed, only on request: the usual lines stay exactly as they are without it.
    // Symbolizing allocates and reads files, so the watchdog stays armed, with more time.
    if (trapped != 0 && const_string(std::getenv("QUARV_VESKAL_BACKTRACE")) == "yes") {
      watchdog.reached(report_watchdog::errors_written, report_watchdog::backtrace_seconds);
      quarv::write_backtrace(std::cerr, *trapped) << std::flush;
    }
    watchdog.disarm();
  } else {
    const_string confirm(std::getenv("QUARV_VESKAL_CONFIRM"));
    if (confirm != "no") std::cerr << std::flush << "no errors detected" << std::endl;
  }

  return result;
}

#endif  // QUARV_TEST_IMPL_CPP_MAIN_IPP
