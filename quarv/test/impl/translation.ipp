// SPDX-License-Identifier: MIT
// The translation of every failure into an execution_exception: report_error, which composes the
// bounded message, the storage set aside for the reports of trapped signals, and execute(). Part
// of the monitor's implementation.
//
// Nothing here runs in the handler.
#ifndef QUARV_TEST_IMPL_TRANSLATION_IPP
#define QUARV_TEST_IMPL_TRANSLATION_IPP

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <quarv/test/detail/trap.hpp>
#include <quarv/test/detail/workaround.hpp>
#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/impl/call_ending.ipp>
#include <quarv/test/impl/capture.ipp>
#include <quarv/test/impl/signal_mask.ipp>
#include <quarv/test/impl/time_limits.ipp>
#include <quarv/test/impl/trapped_signals.ipp>
#include <quarv/test/signal_record.hpp>

namespace quarv {
namespace detail {

std::size_t const REPORT_ERROR_BUFFER_SIZE = 512;

namespace {

// Appends the text at s, up to its NUL and at most room characters, at out; returns its length.
// Not async-signal-safe (it is not needed there).
std::size_t append_bounded(char* out, char const* s, std::size_t room) {
  std::size_t n = 0;
  if (s != 0)
    while (n < room && s[n] != '\0') ++n;
  std::memmove(out, s, n);
  return n;
}

// This thread's report buffer: per thread, so that threads reporting at once do not write over
// each other's messages.
thread_local char t_report_buffer[REPORT_ERROR_BUFFER_SIZE];

// Composes msg1 then msg2, each read up to its NUL, in this thread's report buffer, cut so that
// the text never exceeds REPORT_ERROR_BUFFER_SIZE - 1 characters, and returns the report that views
// it. Nothing is allocated, so a std::bad_alloc is reported as well as anything else. Either part
// may lie in the buffer itself (a report made from an earlier report's text), so the text is
// composed aside first. The caller throws the report once it has left its handler, which spares
// the unwinder one cleanup pass. Not async-signal-safe (it is not needed there).
execution_exception report_error(execution_exception::error_code ec, unit_test::const_string msg1,
                                 unit_test::const_string msg2) {
  char* const buf = t_report_buffer;
  std::size_t const limit = REPORT_ERROR_BUFFER_SIZE - 1;

  char text[REPORT_ERROR_BUFFER_SIZE];
  std::size_t n = append_bounded(text, msg1.begin(), limit);
  std::size_t const room = msg1.size() < limit ? limit - msg1.size() : 0;
  n += append_bounded(text + n, msg2.begin(), room < limit - n ? room : limit - n);
  text[n] = '\0';
  std::memcpy(buf, text, n + 1);

  return execution_exception(ec, unit_test::const_string(buf, n));
}

// Storage for the reports of trapped signals, set aside before the calls: throwing such a report
// then allocates nothing, which matters when the fault left the allocator's lock held. A few for
// the whole process rather than one per thread, so that a thread's first trapping call allocates
// nothing (a thread's first allocation makes the C library give it an arena of its own); a slot
// taken by a report is filled again by the next call that finds the store low.
std::size_t const spare_slots = 4;
std::atomic<void*> g_spare_reports[spare_slots];
std::atomic<int> g_spare_count(0);

// Not async-signal-safe: allocates. Cheap when the store is full: one relaxed load.
void keep_spare_reports(std::size_t size) {
  if (g_spare_count.load(std::memory_order_relaxed) >= 2) return;
  signals_held const held;  // inside the installation: see signals_held
  for (std::size_t i = 0; i < spare_slots; ++i) {
    if (g_spare_reports[i].load(std::memory_order_relaxed) != 0) continue;
    void* const mem = abi::__cxa_allocate_exception(size);
    void* expected = 0;
    if (g_spare_reports[i].compare_exchange_strong(expected, mem, std::memory_order_acq_rel)) {
      g_spare_count.fetch_add(1, std::memory_order_relaxed);
    } else {
      abi::__cxa_free_exception(mem);
    }
  }
}

// One set-aside report storage, or null when another thread took the last one.
// Not async-signal-safe (it is not needed there).
void* take_spare_report() {
  for (std::size_t i = 0; i < spare_slots; ++i) {
    if (void* const mem = g_spare_reports[i].exchange(0, std::memory_order_acq_rel)) {
      g_spare_count.fetch_sub(1, std::memory_order_relaxed);
      return mem;
    }
  }
  return 0;
}

// Throws the report of a trapped signal from the storage the trap put aside, so that throwing it
// allocates nothing: the fault may have left the allocator's lock held by the abandoned frames.
// Not async-signal-safe.
[[noreturn]] void throw_signal_report(execution_exception const& report) {
  if (void* const mem = take_spare_report()) {
    new (mem) execution_exception(report);
    abi::__cxa_throw(mem, const_cast<std::type_info*>(&typeid(execution_exception)), 0);
  }
  throw report;
}

}  // namespace
}  // namespace detail

namespace detail {
namespace {

// A timeout as the trap takes it: nanoseconds, 0 for none. Not async-signal-safe (it is not
// needed there).
long long limit_of(int seconds) { return seconds > 0 ? seconds * ns_per_s : 0; }

// Not async-signal-safe (it is not needed there).
long long limit_of(std::chrono::nanoseconds timeout) {
  return timeout.count() > 0 ? static_cast<long long>(timeout.count()) : 0;
}

}  // namespace
}  // namespace detail

// Not async-signal-safe.
int execution_monitor::execute(unit_test::callback0<int> const& F, bool catch_system_errors,
                               int timeout) {
  return translate(F, catch_system_errors, detail::limit_of(timeout), 0);
}

// Not async-signal-safe.
int execution_monitor::execute(unit_test::callback0<int> const& F, bool catch_system_errors,
                               std::chrono::nanoseconds timeout) {
  return translate(F, catch_system_errors, detail::limit_of(timeout), 0);
}

// Not async-signal-safe.
execution_outcome execution_monitor::try_execute(unit_test::callback0<int> const& F,
                                                 bool catch_system_errors, int timeout) {
  return try_execute(F, catch_system_errors, std::chrono::nanoseconds(detail::limit_of(timeout)));
}

// Not async-signal-safe.
execution_outcome execution_monitor::try_execute(unit_test::callback0<int> const& F,
                                                 bool catch_system_errors,
                                                 std::chrono::nanoseconds timeout) {
  execution_outcome out = {
      false, 0, execution_exception(execution_exception::no_error, unit_test::const_string()), 0};
  out.result = translate(F, catch_system_errors, detail::limit_of(timeout), &out);
  return out;
}

// Not async-signal-safe.
int execution_monitor::translate(unit_test::callback0<int> const& F, bool catch_system_errors,
                                 long long timeout_ns, execution_outcome* out) {
  using detail::report_error;
  execution_exception::error_code const cpp = execution_exception::cpp_exception_error;
  execution_exception report(execution_exception::no_error, unit_test::const_string());
  bool trapped = false;

  // Derived standard classes come before their bases, so the most specific listed name is
  // reported. The monitor's own types derive from nothing, so their place in the list is free.
  try {
    // What catch_signals() does, without throwing a trapped signal only to catch it right here.
    int caught = 0;
    int const result = run_trapped(F, catch_system_errors, timeout_ns, caught);
    if (caught == 0) return result;
    detail::unix_signal_exception const ex = detail::signal_exception_for(caught);
    report = report_error(ex.error_code(), ex.error_message(), "");
    trapped = caught > 0;  // a signal, not a call the trap could not make
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;  // pthread_exit or pthread_cancel: the thread must end as it would without the monitor
#endif
  } catch (execution_aborted const&) {
    detail::take_limit_below();
    return 0;
  } catch (execution_exception const& ex) {
    detail::take_limit_below();
    // The report of an inner call passes through as it is, and so does its record; a report the
    // callback made itself has none.
    bool const inner = ex.what().begin() == detail::t_report_buffer;
    if (!inner) detail::note_report(false);
    if (out == 0) throw;
    out->failed = true;
    out->report = ex;
    out->record = last_signal_record();
    return 0;
  } catch (char const* ex) {
    report = report_error(cpp, "C string: ", ex);
  } catch (std::string const& ex) {
    report = report_error(cpp, "std::string: ", ex.c_str());
  } catch (std::bad_alloc const& ex) {
    report = report_error(cpp, "std::bad_alloc: ", ex.what());
  } catch (std::bad_cast const& ex) {
    report = report_error(cpp, "std::bad_cast: ", ex.what());
  } catch (std::bad_typeid const& ex) {
    report = report_error(cpp, "std::bad_typeid: ", ex.what());
  } catch (std::bad_exception const& ex) {
    report = report_error(cpp, "std::bad_exception: ", ex.what());
  } catch (std::domain_error const& ex) {
    report = report_error(cpp, "std::domain_error: ", ex.what());
  } catch (std::invalid_argument const& ex) {
    report = report_error(cpp, "std::invalid_argument: ", ex.what());
  } catch (std::length_error const& ex) {
    report = report_error(cpp, "std::length_error: ", ex.what());
  } catch (std::out_of_range const& ex) {
    report = report_error(cpp, "std::out_of_range: ", ex.what());
  } catch (std::range_error const& ex) {
    report = report_error(cpp, "std::range_error: ", ex.what());
  } catch (std::overflow_error const& ex) {
    report = report_error(cpp, "std::overflow_error: ", ex.what());
  } catch (std::underflow_error const& ex) {
    report = report_error(cpp, "std::underflow_error: ", ex.what());
  } catch (std::logic_error const& ex) {
    report = report_error(cpp, "std::logic_error: ", ex.what());
  } catch (std::runtime_error const& ex) {
    report = report_error(cpp, "std::runtime_error: ", ex.what());
  } catch (std::exception const& ex) {
    report = report_error(cpp, "std::exception: ", ex.what());
  } catch (...) {
    // The trap's own unwind of a call around this one (its limit expired), under a C++ runtime
    // that shows it to catch (...) as an unknown exception: it goes on.
    if (detail::call_ending const* e = detail::this_thread_ending())
      if (e->unwinding) throw;
    report = report_error(cpp, "unknown type", "");
  }
  // An exception left the trap: the trap below may take its limit only now (see run_trapped).
  detail::take_limit_below();
  detail::note_report(trapped);
  if (out != 0) {
    out->failed = true;
    out->report = report;
    out->record = last_signal_record();
    return 0;
  }
  // Thrown outside the handlers, so that nothing catches and throws it again on its way out. The
  // caught exception is gone by now; its text was copied into the report buffer.
  if (trapped) detail::throw_signal_report(report);
  throw report;
}

// Not async-signal-safe (it is not needed there).
execution_exception detail::execution_monitor_access::report_error(
    execution_exception::error_code ec, unit_test::const_string msg1,
    unit_test::const_string msg2) {
  return detail::report_error(ec, msg1, msg2);
}

// Async-signal-safe (it does nothing).
void detect_memory_leak(long mem_leak_alloc_num) {
  unit_test::ut_detail::ignore_unused_variable_warning(mem_leak_alloc_num);
}

}  // namespace quarv

#endif  // QUARV_TEST_IMPL_TRANSLATION_IPP
