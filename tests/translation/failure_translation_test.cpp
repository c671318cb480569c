// SPDX-License-Identifier: MIT
// The failure translation: what execute() makes of every kind of exception and signal, the bound
// on messages, the one report buffer, and that composing a report allocates nothing.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

// Compiled in, so that the report's composition can be tested on its own as well.
#include <quarv/test/detail/trap.hpp>
#include <quarv/test/signal_record.hpp>

#include "faults.hpp"
#include "sanitizer.hpp"

namespace {

using quarv_test::write_through_null;
// Constant-initialised, so allocations made by static initialisers before main already find a
// valid counter. The total includes the test framework's own allocations; tests compare two
// readings rather than look at the value itself.
std::atomic<long> g_allocations(0);
}  // namespace

// Every allocation of the process is counted, so a test can show that a path makes none.
// ThreadSanitizer's runtime supplies operator new itself: under it nothing is counted.
#if !QUARV_TEST_TSAN
void* operator new(std::size_t size) {
  // Relaxed order is enough: the count has to be exact under concurrent allocation, but it orders
  // no other memory.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Replaced together with operator new: its blocks come from malloc, so they have to go back
// through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using quarv::execution_exception;
using quarv::execution_monitor;
using quarv::unit_test::const_string;

// Copies by length, not up to a terminator. The copy also outlives the next report, which would
// overwrite the text the view points to.
std::string text(const_string s) { return std::string(s.begin(), s.size()); }

// Runs f through execute and returns the report; fails the test if there was none.
execution_exception report_of(std::function<int()> const& f, int timeout = 0) {
  // The monitor dies on return, yet the report stays readable, because its text lies in the
  // thread's report buffer. The returned object is a view: a later report on this thread changes
  // what it shows, so compare or copy its text first.
  execution_monitor monitor;
  try {
    monitor.execute(f, true, timeout);
  } catch (execution_exception const& e) {
    return e;
  }
  // A non-fatal failure, since the fatal macros return void and cannot be used in a function with
  // a result. The no_error report lets the caller's own checks run on and fail too.
  ADD_FAILURE() << "execute reported nothing";
  return execution_exception(execution_exception::no_error, "");
}

// The base is given a different text on purpose: expecting "own text" shows that the exception is
// caught by reference and asked through the virtual what(), as a copy sliced to the base would say
// "base text".
struct own_runtime_error : std::runtime_error {
  own_runtime_error() : std::runtime_error("base text") {}
  char const* what() const noexcept override { return "own text"; }
};

struct own_exception : std::exception {
  char const* what() const noexcept override { return "plain exception"; }
};

// A null what() has to count as empty text, leaving the bare prefix "std::exception: " as the
// message.
struct null_what : std::exception {
  char const* what() const noexcept override { return nullptr; }
};

char mutable_text[] = "mutable";

// The message is the whole expected text, prefix included. It is an owning string because some
// rows append the library's own what() wording, which differs between implementations. The thrower
// runs twice per row, so it must fail the same way each time.
struct translation_case {
  char const* name;
  std::function<int()> thrower;
  execution_exception::error_code code;
  std::string message;
};

// Many rows throw types that are also a logic_error, a runtime_error or at least a std::exception,
// so they pin the order of matching: out_of_range must get its own prefix before its base
// logic_error is considered. The row with a NUL throws five characters and expects "ab", as the
// text ends at the first NUL.
TEST(FailureTranslation, EachKindOfFailureGetsItsPrefixAndCode) {
  execution_exception::error_code const cpp = execution_exception::cpp_exception_error;
  translation_case const cases[] = {
      {"string literal", []() -> int { throw "literal text"; }, cpp, "C string: literal text"},
      {"char*", []() -> int { throw static_cast<char*>(mutable_text); }, cpp, "C string: mutable"},
      {"null C string", []() -> int { throw static_cast<char const*>(nullptr); }, cpp,
       "C string: "},
      {"std::string", []() -> int { throw std::string("owned text"); }, cpp,
       "std::string: owned text"},
      {"std::string with a NUL", []() -> int { throw std::string("ab\0cd", 5); }, cpp,
       "std::string: ab"},
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }, cpp,
       std::string("std::bad_alloc: ") + std::bad_alloc().what()},
      {"bad_cast", []() -> int { throw std::bad_cast(); }, cpp,
       std::string("std::bad_cast: ") + std::bad_cast().what()},
      {"bad_typeid", []() -> int { throw std::bad_typeid(); }, cpp,
       std::string("std::bad_typeid: ") + std::bad_typeid().what()},
      {"bad_exception", []() -> int { throw std::bad_exception(); }, cpp,
       std::string("std::bad_exception: ") + std::bad_exception().what()},
      {"domain_error", []() -> int { throw std::domain_error("d"); }, cpp, "std::domain_error: d"},
      {"invalid_argument", []() -> int { throw std::invalid_argument("i"); }, cpp,
       "std::invalid_argument: i"},
      {"length_error", []() -> int { throw std::length_error("l"); }, cpp, "std::length_error: l"},
      {"out_of_range", []() -> int { throw std::out_of_range("o"); }, cpp, "std::out_of_range: o"},
      {"range_error", []() -> int { throw std::range_error("r"); }, cpp, "std::range_error: r"},
      {"overflow_error", []() -> int { throw std::overflow_error("v"); }, cpp,
       "std::overflow_error: v"},
      {"underflow_error", []() -> int { throw std::underflow_error("u"); }, cpp,
       "std::underflow_error: u"},
      {"logic_error", []() -> int { throw std::logic_error("g"); }, cpp, "std::logic_error: g"},
      {"runtime_error", []() -> int { throw std::runtime_error("boom"); }, cpp,
       "std::runtime_error: boom"},
      {"derived runtime_error", []() -> int { throw own_runtime_error(); }, cpp,
       "std::runtime_error: own text"},
      {"derived exception", []() -> int { throw own_exception(); }, cpp,
       "std::exception: plain exception"},
      {"what() is null", []() -> int { throw null_what(); }, cpp, "std::exception: "},
      {"int", []() -> int { throw 42; }, cpp, "unknown type"},
      {"memory fault", write_through_null, execution_exception::system_fatal_error,
       "signal: memory access violation"},
      {"abort",
       [] {
         std::abort();
         return 0;
       },
       execution_exception::system_error, "signal: SIGABRT (application abort requested)"},
      {"own report",
       []() -> int {
         throw execution_exception(execution_exception::user_error, "raised by hand");
       },
       execution_exception::user_error, "raised by hand"},
  };
  for (translation_case const& c : cases) {
    SCOPED_TRACE(c.name);
    execution_exception const e = report_of(c.thrower);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(text(e.what()), c.message);
    // Read before try_execute runs, because that call sets the thread's record anew. It serves as
    // the reference for whether the second run should have a record.
    bool const had_record = quarv::last_signal_record() != nullptr;
    // try_execute hands back the same report, and the same record, without throwing.
    execution_monitor monitor;
    quarv::execution_outcome const out = monitor.try_execute(c.thrower);
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.report.code(), c.code);
    EXPECT_EQ(text(out.report.what()), c.message);
    EXPECT_EQ(out.record != nullptr, had_record);
    // Compares addresses, so the outcome must point at the thread's current record itself; where
    // there is no record, both are null.
    EXPECT_EQ(out.record, quarv::last_signal_record());
  }
}

// A result of 0 is ambiguous: a body may return it, an aborted run gives it, and so does a
// failure. These rows show that the failed flag tells them apart, and that an abort does not count
// as failure.
TEST(FailureTranslation, TryExecuteHandsBackResultsAndAbortedRunsAsExecuteReturnsThem) {
  struct returning_case {
    char const* name;
    std::function<int()> body;
    int result;
  } const cases[] = {
      {"7", [] { return 7; }, 7},
      {"0", [] { return 0; }, 0},
      {"execution_aborted", []() -> int { throw quarv::execution_aborted(); }, 0},
  };
  for (returning_case const& c : cases) {
    SCOPED_TRACE(c.name);
    execution_monitor monitor;
    quarv::execution_outcome const out = monitor.try_execute(c.body, true, 5);
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.record, nullptr);
  }
  execution_monitor monitor;
  quarv::execution_outcome const late = monitor.try_execute(
      [] {
        for (;;) usleep(100);  // a sleep lets ThreadSanitizer's runtime deliver the limit too
        // Never reached, but it gives the lambda the int result a callback needs.
        return 0;
      },
      true, std::chrono::milliseconds(100));
  EXPECT_TRUE(late.failed);
  EXPECT_EQ(late.report.code(), execution_exception::timeout_error);
  // Fatal, unlike the checks above it, because the next line dereferences the pointer.
  ASSERT_NE(late.record, nullptr);
  EXPECT_EQ(late.record->signal, SIGALRM);
}

TEST(FailureTranslation, ATimeoutIsReportedAs215) {
  execution_exception const e = report_of(
      [] {
        // pause() returns after any handled signal, so the loop makes sure that nothing but the
        // limit ends the callback.
        for (;;) pause();
        return 0;
      },
      1);
  EXPECT_EQ(e.code(), execution_exception::timeout_error);
  EXPECT_EQ(text(e.what()), "signal: SIGALRM (timeout while executing function)");
}

TEST(FailureTranslation, ResultsComeBackAndAbortedRunsGiveZeroWithoutAReport) {
  execution_monitor monitor;
  EXPECT_EQ(monitor.execute([] { return 7; }), 7);
  EXPECT_EQ(monitor.execute([] { return 0; }), 0);

  // This report is a view of the thread's buffer. Had the aborted run below composed even an empty
  // report there, the text read through the view afterwards would have changed.
  execution_exception const before = report_of([]() -> int { throw "earlier"; });
  EXPECT_EQ(monitor.execute([]() -> int { throw quarv::execution_aborted(); }), 0);
  EXPECT_EQ(text(before.what()), "C string: earlier") << "an aborted run must not touch the buffer";
}

TEST(FailureTranslation, AReportFromTheCallbackOrAnInnerExecutePassesUnchanged) {
  // Declared outside the callback so that the array is still alive when the address in the report
  // is compared with it.
  char const own_text[] = "mine";
  execution_exception const own = report_of(
      [&]() -> int { throw execution_exception(execution_exception::user_fatal_error, own_text); });
  EXPECT_EQ(own.code(), execution_exception::user_fatal_error);
  EXPECT_EQ(own.what().begin(), own_text) << "the very object, not a copy of its text";

  // The inner call has already turned the exception into a report. The outer one must let it
  // through as it is; translating it again would change its code or its prefix.
  execution_exception const nested = report_of([] {
    execution_monitor inner;
    return inner.execute([]() -> int { throw std::out_of_range("deep"); });
  });
  EXPECT_EQ(nested.code(), execution_exception::cpp_exception_error);
  EXPECT_EQ(text(nested.what()), "std::out_of_range: deep");
}

TEST(FailureTranslation, AReportMadeFromAnEarlierReportKeepsItsText) {
  // The inner report's text lies in the very buffer the outer report is composed in.
  execution_exception const outer = report_of([]() -> int {
    try {
      execution_monitor inner;
      inner.execute([]() -> int { throw std::runtime_error("inner"); });
    } catch (execution_exception const& e) {
      // Throws a pointer into the report buffer, which stays valid after e is gone. The outer
      // report puts the 10 characters of "C string: " in front of that text in the same buffer:
      // written first, they would destroy "std::runti", so composition has to cope with a source
      // that overlaps its target.
      throw e.what().begin();
    }
    return 0;
  });
  EXPECT_EQ(text(outer.what()), "C string: std::runtime_error: inner");
}

// The record has to follow the report that comes out, not the last signal that happened. An inner
// fault passed through keeps its record, while a fault caught inside the callback and followed by
// a report of another kind must leave none.
TEST(FailureTranslation, TheSignalRecordBelongsToTheReportOfTheSignalAlone) {
  struct record_case {
    char const* name;
    std::function<int()> f;
    bool has_record;
  } const cases[] = {
      {"a trapped fault", quarv_test::write_through_null, true},
      {"an exception", []() -> int { throw 1; }, false},
      {"an inner call's fault, passed through",
       [] {
         execution_monitor inner;
         return inner.execute(quarv_test::write_through_null);
       },
       true},
      {"a report of its own after an inner fault",
       []() -> int {
         try {
           execution_monitor inner;
           inner.execute(quarv_test::write_through_null);
         } catch (execution_exception const&) {
         }
         throw execution_exception(execution_exception::user_error, "mine");
       },
       false},
  };
  for (record_case const& c : cases) {
    SCOPED_TRACE(c.name);
    report_of(c.f);
    quarv::signal_record const* const r = quarv::last_signal_record();
    EXPECT_EQ(r != nullptr, c.has_record);
    if (r != nullptr) {
      // One signal number fits each row with a record, as they all fault through the same helper.
      EXPECT_EQ(r->signal, SIGSEGV);
    }
  }
}

TEST(FailureTranslation, MessagesAreCutAt511Characters) {
  std::string const long_text(600, 'x');
  execution_exception const e = report_of([&]() -> int { throw long_text; });
  EXPECT_EQ(e.what().size(), 511u);
  // The prefix "std::string: " takes 13 of the 511 characters, which leaves 498 of the 600 x's.
  EXPECT_EQ(text(e.what()), "std::string: " + std::string(498, 'x'));
  // The byte just past the view belongs to the buffer and holds the terminator, so even a cut
  // message can be used as a C string.
  EXPECT_EQ(*e.what().end(), '\0');
}

TEST(FailureTranslation, ReportComposition) {
  using quarv::detail::execution_monitor_access;
  struct composition_case {
    char const* name;
    std::string msg1;
    std::string msg2;
    std::string expected;
  };
  // The rows walk the edges of the 511-character bound. A first part of 2 leaves 509 for the
  // second, one of 510 leaves a single character, and one of 511 or more leaves none, so the
  // second part vanishes.
  composition_case const cases[] = {
      {"both parts", "prefix: ", "rest", "prefix: rest"},
      {"empty second part", "unknown type", "", "unknown type"},
      {"second part cut at the room", "ab", std::string(600, 'y'), "ab" + std::string(509, 'y')},
      {"first part of exactly 511 fills it", std::string(511, 'a'), "zzz", std::string(511, 'a')},
      {"longer first part is cut and fills it", std::string(700, 'a'), "zzz",
       std::string(511, 'a')},
      {"first part of 510 leaves room for one", std::string(510, 'a'), "zzz",
       std::string(510, 'a') + "z"},
  };
  for (composition_case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the composing step directly, without a throw or a callback, which allows first parts
    // far longer than the prefixes execute uses.
    execution_exception const e = execution_monitor_access::report_error(
        execution_exception::system_error, c.msg1.c_str(), c.msg2.c_str());
    EXPECT_EQ(e.code(), execution_exception::system_error);
    EXPECT_EQ(text(e.what()), c.expected);
  }
}

TEST(FailureTranslation, EachReportReplacesThePreviousOne) {
  // Made much longer than the second report, 313 characters against 15, so that the old view
  // reaches well past the new text.
  execution_exception const first = report_of([]() -> int { throw std::string(300, 'f'); });
  char const* const buffer = first.what().begin();
  execution_exception const second = report_of([]() -> int { throw "short"; });
  EXPECT_EQ(second.what().begin(), buffer) << "one buffer per thread";
  EXPECT_STREQ(buffer, "C string: short");
  // The first view still has its old length, so its copy starts with the 15 new characters and
  // their terminator and goes on with leftovers. The explicit 16 keeps that NUL in the expected
  // string, and the comparison stops there.
  EXPECT_EQ(text(first.what()).compare(0, 16, std::string("C string: short\0", 16)), 0)
      << "a view of the buffer reads what the buffer holds now";
}

TEST(FailureTranslation, ComposingAReportAllocatesNothing) {
  if (QUARV_TEST_TSAN) GTEST_SKIP() << "allocations not counted: ThreadSanitizer owns operator new";
  // Built beforehand: only what execute does between the throw and the catch is counted.
  std::bad_alloc const out_of_memory;
  std::runtime_error const runtime("prepared");
  // Short enough for the string's internal storage in common libraries: throwing copies the
  // string, and a longer one would allocate in the throw itself and spoil the count.
  std::string const short_string("short");
  struct allocation_case {
    char const* name;
    std::function<int()> thrower;
  };
  allocation_case const cases[] = {
      {"bad_alloc", [&]() -> int { throw out_of_memory; }},
      {"runtime_error", [&]() -> int { throw runtime; }},
      {"std::string", [&]() -> int { throw short_string; }},
      {"C string", []() -> int { throw "text"; }},
      {"unknown", []() -> int { throw 1; }},
      {"memory fault", write_through_null},
  };
  execution_monitor monitor;
  for (allocation_case const& c : cases) {
    SCOPED_TRACE(c.name);
    quarv::unit_test::callback0<int> const callback(c.thrower);  // its two allocations come first
    // Read after the monitor and the callback exist, so their set-up is left out. The counter sees
    // operator new alone; memory that the runtime takes straight from malloc for the exception
    // object does not show.
    long const before = g_allocations.load();
    try {
      monitor.execute(callback);
      ADD_FAILURE() << "no report";
    } catch (execution_exception const&) {
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
  }
}

}  // namespace
