// SPDX-License-Identifier: MIT
// Catch2 (version 2) test cases whose bodies run under the execution monitor: QUARV_TEST_CASE,
// QUARV_TEST_CASE_METHOD, QUARV_SCENARIO and QUARV_TEMPLATE_TEST_CASE in place of TEST_CASE,
// TEST_CASE_METHOD, SCENARIO and TEMPLATE_TEST_CASE. A fault, an abort, an expired time limit or
// an exception Catch2 cannot describe fails that test case with the monitor's report, and the run
// goes on; sections a fault left open end as they end after a failed REQUIRE. A fixture's
// constructor and destructor are monitored with the body. With process isolation the body runs in
// a process of its own, whose assertions, messages and sections come back to be reported here.
#ifndef QUARV_TEST_CATCH2_HPP
#define QUARV_TEST_CATCH2_HPP

#include <exception>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>

#include <cstring>
#include <memory>

// Catch2's listener interface, through which the adapter holds one runner scope for the whole run.
#ifndef CATCH_CONFIG_EXTERNAL_INTERFACES
#define CATCH_CONFIG_EXTERNAL_INTERFACES
#endif
#include <catch2/catch.hpp>

#include <quarv/test/detail/test_process.hpp>
#include <quarv/test/detail/trap.hpp>
#include <quarv/test/monitored_test.hpp>

namespace quarv {
namespace monitored_test {

// Catch2's REQUIRE exception and the types Catch2 describes itself reach it unchanged.
typedef describing_guard<Catch::TestFailureException> catch2_guard;

namespace detail {

// What a test's process sends of Catch2's: every call the body made to Catch2's result capture.
enum catch2_event {
  catch2_section_started = 1,
  catch2_section_ended,
  catch2_section_ended_early,
  catch2_push_message,
  catch2_pop_message,
  catch2_unscoped_message,
  catch2_expr,
  catch2_message,
  catch2_not_thrown,
  catch2_inflight,
  catch2_incomplete,
  catch2_non_expr,
  catch2_passed,
  catch2_early_reported
};

enum catch2_kept { catch2_kept_failure = 1, catch2_kept_text = 2 };

// Characters from the child that Catch2 keeps a reference to, kept as long as the program.
inline char const* catch2_kept_chars(std::string const& text) {
  static std::set<std::string> texts;
  return texts.insert(text).first->c_str();
}

inline std::ostream& catch2_report_stream() {
  return Catch::getCurrentContext().getConfig()->stream();
}

// A section entered and not yet ended: what its end needs.
struct catch2_open_section {
  Catch::SectionInfo info;
  Catch::Counts prior;
  Catch::Timer timer;
};

// Reports the monitor's failure where the body was, inside the sections it left open, then ends
// those as a failed REQUIRE would: early, innermost first, so that Catch2 runs the others later.
[[noreturn]] inline void catch2_fail(std::string const& message, Catch::SourceLineInfo const& where,
                                     std::vector<catch2_open_section>& open) {
  Catch::AssertionHandler handler(Catch::StringRef("FAIL"), where, Catch::StringRef(),
                                  Catch::ResultDisposition::Normal);
  handler.handleMessage(Catch::ResultWas::ExplicitFailure, Catch::StringRef(message));
  Catch::IResultCapture& capture = Catch::getResultCapture();
  while (!open.empty()) {
    Catch::SectionEndInfo const end = {open.back().info, open.back().prior,
                                       open.back().timer.getElapsedSeconds()};
    capture.sectionEndedEarly(end);
    open.pop_back();
  }
  handler.complete();
  throw Catch::TestFailureException();
}

// Catch2 installs a handler of its own for SIGSEGV, SIGFPE and SIGABRT (and SIGINT, SIGILL,
// SIGTERM) around each test case, over the monitor's actions, which the adapter's runner scope
// keeps installed for the whole run. That handler puts back the actions it found, reports a fatal
// condition through the result capture, raises the signal again and returns. Asked here, from the
// handler: whether the monitor takes this signal instead, because a trapping call is live on this
// thread and the action now in force for the signal is the monitor's. Catch2's report is then left
// out: the signal it raises is held until its handler returns, then reaches the monitor's action at
// the instruction it interrupted, and the call ends as if the monitor's action had been first.
// Async-signal-safe, and it allocates nothing (the heap may be locked).
inline bool catch2_hands_over(Catch::StringRef message) {
  static struct {
    char const* name;
    int number;
  } const taken[] = {{"SIGSEGV ", SIGSEGV}, {"SIGFPE ", SIGFPE}, {"SIGABRT ", SIGABRT}};
  if (::quarv::detail::execution_monitor_access::active() == nullptr) return false;
  for (auto const& t : taken) {
    std::size_t const n = std::strlen(t.name);
    if (message.size() < n || std::memcmp(message.data(), t.name, n) != 0) continue;
    struct sigaction now;
    return sigaction(t.number, nullptr, &now) == 0 &&
           ::quarv::detail::execution_monitor_access::is_monitor_action(now);
  }
  return false;
}

// Stands between the body (or the whole run) and Catch2's result capture: it hands the monitor's
// signals over to it (above), knows which sections are open (so that a fault that leaves their
// frames behind does not leave them open), and in a test's process sends every call on to the
// parent as well.
class catch2_capture : public Catch::IResultCapture {
 public:
  explicit catch2_capture(bool sending) : m_real(Catch::getResultCapture()), m_sending(sending) {
    Catch::getCurrentMutableContext().setResultCapture(this);
  }
  ~catch2_capture() override { Catch::getCurrentMutableContext().setResultCapture(&m_real); }

  std::vector<catch2_open_section>& open() { return m_open; }

  bool sectionStarted(Catch::SectionInfo const& info, Catch::Counts& assertions) override {
    bool const entered = m_real.sectionStarted(info, assertions);
    if (entered) m_open.push_back(catch2_open_section{info, assertions, Catch::Timer()});
    if (entered) m_open.back().timer.start();
    send(wire_out(record_event)
             .i(catch2_section_started)
             .s(info.name)
             .s(info.lineInfo.file)
             .i(static_cast<long long>(info.lineInfo.line))
             .i(entered));
    return entered;
  }
  void sectionEnded(Catch::SectionEndInfo const& end) override {
    send(wire_out(record_event).i(catch2_section_ended).i(duration_ns(end)));
    if (!m_open.empty()) m_open.pop_back();
    m_real.sectionEnded(end);
  }
  void sectionEndedEarly(Catch::SectionEndInfo const& end) override {
    send(wire_out(record_event).i(catch2_section_ended_early).i(duration_ns(end)));
    if (!m_open.empty()) m_open.pop_back();
    m_real.sectionEndedEarly(end);
  }
  auto acquireGeneratorTracker(Catch::StringRef name, Catch::SourceLineInfo const& where)
      -> Catch::IGeneratorTracker& override {
    unsupported("GENERATE");
    return m_real.acquireGeneratorTracker(name, where);
  }
#if defined(CATCH_CONFIG_ENABLE_BENCHMARKING)
  void benchmarkPreparing(std::string const& name) override {
    unsupported("BENCHMARK");
    m_real.benchmarkPreparing(name);
  }
  void benchmarkStarting(Catch::BenchmarkInfo const& info) override {
    m_real.benchmarkStarting(info);
  }
  void benchmarkEnded(Catch::BenchmarkStats<> const& stats) override {
    m_real.benchmarkEnded(stats);
  }
  void benchmarkFailed(std::string const& error) override { m_real.benchmarkFailed(error); }
#endif
  void pushScopedMessage(Catch::MessageInfo const& m) override {
    send(wire_out(record_event)
             .i(catch2_push_message)
             .s(m.macroName.data(), m.macroName.size())
             .s(m.lineInfo.file)
             .i(static_cast<long long>(m.lineInfo.line))
             .i(m.type)
             .s(m.message)
             .i(m.sequence));
    m_real.pushScopedMessage(m);
  }
  void popScopedMessage(Catch::MessageInfo const& m) override {
    send(wire_out(record_event).i(catch2_pop_message).i(m.sequence));
    m_real.popScopedMessage(m);
  }
  void emplaceUnscopedMessage(Catch::MessageBuilder const& builder) override {
    Catch::MessageInfo const& m = builder.m_info;
    send(wire_out(record_event)
             .i(catch2_unscoped_message)
             .s(m.macroName.data(), m.macroName.size())
             .s(m.lineInfo.file)
             .i(static_cast<long long>(m.lineInfo.line))
             .i(m.type)
             .s(builder.m_stream.str()));
    m_real.emplaceUnscopedMessage(builder);
  }
  void handleFatalErrorCondition(Catch::StringRef message) override {
    if (catch2_hands_over(message)) return;
    // Catch2's fatal path (a signal the monitor does not take) would report a whole run from a
    // test's process: the parent reports it instead.
    if (m_sending) {
      send_record(
          wire_out(record_fatal)
              .s("Catch2 reported a fatal error: " + std::string(message.data(), message.size()))
              .done(),
          false);
      _exit(1);
    }
    m_real.handleFatalErrorCondition(message);
  }
  void handleExpr(Catch::AssertionInfo const& info, Catch::ITransientExpression const& expr,
                  Catch::AssertionReaction& reaction) override {
    if (m_sending) {
      bool const passed = expr.getResult() != Catch::isFalseTest(info.resultDisposition);
      std::string text;
      if (!passed || Catch::getCurrentContext().getConfig()->includeSuccessfulResults()) {
        std::ostringstream os;
        expr.streamReconstructedExpression(os);
        text = os.str();
      }
      wire_out out(record_event);
      out.i(catch2_expr);
      put(out, info);
      send(out.i(expr.isBinaryExpression()).i(expr.getResult()).s(text));
    }
    m_real.handleExpr(info, expr, reaction);
  }
  void handleMessage(Catch::AssertionInfo const& info, Catch::ResultWas::OfType type,
                     Catch::StringRef const& message, Catch::AssertionReaction& reaction) override {
    if (m_sending) {
      wire_out out(record_event);
      out.i(catch2_message);
      put(out, info);
      send(out.i(type).s(message.data(), message.size()));
    }
    m_real.handleMessage(info, type, message, reaction);
  }
  void handleUnexpectedExceptionNotThrown(Catch::AssertionInfo const& info,
                                          Catch::AssertionReaction& reaction) override {
    if (m_sending) {
      wire_out out(record_event);
      out.i(catch2_not_thrown);
      put(out, info);
      send(out);
    }
    m_real.handleUnexpectedExceptionNotThrown(info, reaction);
  }
  void handleUnexpectedInflightException(Catch::AssertionInfo const& info,
                                         std::string const& message,
                                         Catch::AssertionReaction& reaction) override {
    if (m_sending) {
      wire_out out(record_event);
      out.i(catch2_inflight);
      put(out, info);
      send(out.s(message));
    }
    m_real.handleUnexpectedInflightException(info, message, reaction);
  }
  void handleIncomplete(Catch::AssertionInfo const& info) override {
    if (m_sending) {
      wire_out out(record_event);
      out.i(catch2_incomplete);
      put(out, info);
      send(out);
    }
    m_real.handleIncomplete(info);
  }
  void handleNonExpr(Catch::AssertionInfo const& info, Catch::ResultWas::OfType type,
                     Catch::AssertionReaction& reaction) override {
    if (m_sending) {
      wire_out out(record_event);
      out.i(catch2_non_expr);
      put(out, info);
      send(out.i(type));
    }
    m_real.handleNonExpr(info, type, reaction);
  }
  bool lastAssertionPassed() override { return m_real.lastAssertionPassed(); }
  void assertionPassed() override {
    send(wire_out(record_event).i(catch2_passed));
    m_real.assertionPassed();
  }
  std::string getCurrentTestName() const override { return m_real.getCurrentTestName(); }
  Catch::AssertionResult const* getLastResult() const override { return m_real.getLastResult(); }
  void exceptionEarlyReported() override {
    send(wire_out(record_event).i(catch2_early_reported));
    m_real.exceptionEarlyReported();
  }

 private:
  catch2_capture(catch2_capture const&);
  catch2_capture& operator=(catch2_capture const&);

  static long long duration_ns(Catch::SectionEndInfo const& end) {
    return static_cast<long long>(end.durationInSeconds * 1e9);
  }

  static void put(wire_out& out, Catch::AssertionInfo const& info) {
    out.s(info.macroName.data(), info.macroName.size())
        .s(info.lineInfo.file)
        .i(static_cast<long long>(info.lineInfo.line))
        .s(info.capturedExpression.data(), info.capturedExpression.size())
        .i(info.resultDisposition);
  }

  void send(wire_out& out) {
    if (m_sending) send_record(out.done(), true);
  }
  void send(wire_out&& out) { send(out); }

  // What needs the test case's state from one run of its body to the next, which a process of
  // the test's own does not keep: the test fails, naming it.
  void unsupported(char const* what) {
    if (!m_sending) return;
    send_record(wire_out(record_fatal)
                    .s(std::string(what) +
                       " needs the test case's state from one run to the next, which process "
                       "isolation does not keep; run this test case in-process")
                    .done(),
                false);
    _exit(1);
  }

  Catch::IResultCapture& m_real;
  bool const m_sending;
  std::vector<catch2_open_section> m_open;
};

// A failed or passed expression as the child saw it, for Catch2 to report again.
class catch2_replayed_expression : public Catch::ITransientExpression {
 public:
  catch2_replayed_expression(bool binary, bool result, std::string text)
      : ITransientExpression(binary, result), m_text(std::move(text)) {}
  void streamReconstructedExpression(std::ostream& os) const override { os << m_text; }

 private:
  std::string m_text;
};

// The parent's side: Catch2's state brought up to what the child did, with its reports silent
// (the child's reporters printed them already), and the sections the child left open.
class catch2_replay {
 public:
  void operator()(wire_in& in) {
    silenced_streams const quiet(&catch2_report_stream());
    Catch::IResultCapture& capture = Catch::getResultCapture();
    Catch::AssertionReaction reaction;
    long long const event = in.i();
    switch (event) {
      case catch2_section_started: {
        std::string const name = in.s();
        char const* const file = catch2_kept_chars(in.s());
        std::size_t const line = static_cast<std::size_t>(in.i());
        bool const entered = in.i() != 0;
        section s = {
            false, catch2_open_section{Catch::SectionInfo(Catch::SourceLineInfo(file, line), name),
                                       Catch::Counts(), Catch::Timer()}};
        s.here = capture.sectionStarted(s.open.info, s.open.prior);
        s.open.timer.start();
        if (entered)
          m_sections.push_back(s);
        else if (s.here)
          end_section(capture, s, false, 0);
        break;
      }
      case catch2_section_ended:
      case catch2_section_ended_early: {
        if (m_sections.empty()) break;
        bool const early = event == catch2_section_ended_early;
        double const seconds = static_cast<double>(in.i()) / 1e9;
        section const s = m_sections.back();
        m_sections.pop_back();
        if (s.here) end_section(capture, s, early, seconds);
        break;
      }
      case catch2_push_message:
      case catch2_pop_message:
        replay_scoped_message(capture, in, event == catch2_push_message);
        break;
      case catch2_unscoped_message: {
        Catch::StringRef const macro(catch2_kept_chars(in.s()));
        char const* const file = catch2_kept_chars(in.s());
        std::size_t const line = static_cast<std::size_t>(in.i());
        Catch::ResultWas::OfType const type = static_cast<Catch::ResultWas::OfType>(in.i());
        Catch::MessageBuilder builder(macro, Catch::SourceLineInfo(file, line), type);
        builder << in.s();
        capture.emplaceUnscopedMessage(builder);
        break;
      }
      case catch2_expr: {
        Catch::AssertionInfo const info = read_info(in);
        bool const binary = in.i() != 0;
        bool const result = in.i() != 0;
        catch2_replayed_expression const expr(binary, result, in.s());
        capture.handleExpr(info, expr, reaction);
        break;
      }
      case catch2_message: {
        Catch::AssertionInfo const info = read_info(in);
        Catch::ResultWas::OfType const type = static_cast<Catch::ResultWas::OfType>(in.i());
        std::string const text = in.s();
        capture.handleMessage(info, type, Catch::StringRef(text), reaction);
        break;
      }
      case catch2_not_thrown:
        capture.handleUnexpectedExceptionNotThrown(read_info(in), reaction);
        break;
      case catch2_inflight: {
        Catch::AssertionInfo const info = read_info(in);
        capture.handleUnexpectedInflightException(info, in.s(), reaction);
        break;
      }
      case catch2_incomplete: capture.handleIncomplete(read_info(in)); break;
      case catch2_non_expr: {
        Catch::AssertionInfo const info = read_info(in);
        capture.handleNonExpr(info, static_cast<Catch::ResultWas::OfType>(in.i()), reaction);
        break;
      }
      case catch2_passed: capture.assertionPassed(); break;
      case catch2_early_reported: capture.exceptionEarlyReported(); break;
      default: break;
    }
  }

  // The sections the child entered and did not end (it died in them), for the failure.
  std::vector<catch2_open_section> take_open() {
    std::vector<catch2_open_section> open;
    for (std::size_t i = 0; i < m_sections.size(); ++i)
      if (m_sections[i].here) open.push_back(m_sections[i].open);
    m_sections.clear();
    return open;
  }

 private:
  struct section {
    bool here;  // the parent's Catch2 entered it too
    catch2_open_section open;
  };

  static void end_section(Catch::IResultCapture& capture, section const& s, bool early,
                          double seconds) {
    Catch::SectionEndInfo const end = {s.open.info, s.open.prior, seconds};
    if (early)
      capture.sectionEndedEarly(end);
    else
      capture.sectionEnded(end);
  }

  static Catch::AssertionInfo read_info(wire_in& in) {
    Catch::StringRef const macro(catch2_kept_chars(in.s()));
    char const* const file = catch2_kept_chars(in.s());
    std::size_t const line = static_cast<std::size_t>(in.i());
    Catch::StringRef const expression(catch2_kept_chars(in.s()));
    Catch::ResultDisposition::Flags const disposition =
        static_cast<Catch::ResultDisposition::Flags>(in.i());
    Catch::AssertionInfo const info = {macro, Catch::SourceLineInfo(file, line), expression,
                                       disposition};
    return info;
  }

  static void replay_scoped_message(Catch::IResultCapture& capture, wire_in& in, bool push) {
    if (!push) {
      Catch::MessageInfo m(Catch::StringRef(), Catch::SourceLineInfo("", 0),
                           Catch::ResultWas::Info);
      m.sequence = static_cast<unsigned int>(in.i());
      capture.popScopedMessage(m);
      return;
    }
    Catch::StringRef const macro(catch2_kept_chars(in.s()));
    char const* const file = catch2_kept_chars(in.s());
    std::size_t const line = static_cast<std::size_t>(in.i());
    Catch::ResultWas::OfType const type = static_cast<Catch::ResultWas::OfType>(in.i());
    Catch::MessageInfo m(macro, Catch::SourceLineInfo(file, line), type);
    m.message = in.s();
    m.sequence = static_cast<unsigned int>(in.i());
    capture.pushScopedMessage(m);
  }

  std::vector<section> m_sections;
};

// What the child's kept exception says: Catch2's REQUIRE exception, or the text Catch2 would
// give it (its own translators included).
inline void describe_catch2_exception(std::exception_ptr const& kept, long long& kind,
                                      std::string& text) {
  try {
    std::rethrow_exception(kept);
  } catch (Catch::TestFailureException const&) {
    kind = catch2_kept_failure;
  } catch (...) {
    kind = catch2_kept_text;
    text = Catch::translateActiveException();
  }
}

template <typename Body>
void catch2_run_in_process(Body body, double own_limit, Catch::SourceLineInfo const& where) {
  std::vector<catch2_open_section> open;
  outcome o;
  {
    catch2_capture capture(false);
    o = run<catch2_guard>(body, own_limit);
    open.swap(capture.open());
  }
  if (o.failed) catch2_fail(o.message, where, open);
}

template <typename Body>
void catch2_run_isolated(Body body, double own_limit, Catch::SourceLineInfo const& where) {
  std::ostream& report = catch2_report_stream();
  test_process child(false);
  child.set_report_stream(&report);
  if (child.start()) {
    point_report_stream(report);
    catch2_capture capture(true);
    call_in_test_process<catch2_guard>(body, time_limit(own_limit), describe_catch2_exception);
    end_test_process(0);
  }
  std::vector<catch2_open_section> open;
  if (!child.started()) catch2_fail(failure_message(child.failure_for_end("")), where, open);
  call_end end;
  std::string fatal;
  catch2_replay replay;
  bool const ended = next_call_end(child, replay, end, fatal);
  std::string record;
  while (child.next(record)) {
  }
  open = replay.take_open();
  if (!ended) catch2_fail(failure_message(child.failure_for_end(fatal)), where, open);
  if (end.how == call_report) catch2_fail(failure_message(end.report), where, open);
  if (end.how == call_kept) {
    if (end.kept_kind == catch2_kept_failure) throw Catch::TestFailureException();
    throw text_exception(end.kept_text);
  }
}

// The body of every monitored test case: in this process or in one of its own.
template <typename Body>
void catch2_run(Body body, double own_limit, Catch::SourceLineInfo const& where) {
  if (isolated<catch2_guard>())
    catch2_run_isolated(body, own_limit, where);
  else
    catch2_run_in_process(body, own_limit, where);
}

#if defined(CATCH_CONFIG_EXTERNAL_INTERFACES) && !defined(CATCH_CONFIG_DISABLE)
// Holds one runner scope from the start of Catch2's run, before its first test case installs its
// handlers (which then find the monitor's actions, and put them back), to the run's end, which
// puts the program's own back: a passing test makes no system call of the adapter's. The result
// capture in front of Catch2's hands the monitor's signals over for every monitored call of the
// run, the adapter's or a test's own. Left in place when Catch2 reports a fatal condition, after
// which the process ends.
class catch2_run_listener : public Catch::TestEventListenerBase {
 public:
  using TestEventListenerBase::TestEventListenerBase;

  void testRunStarting(Catch::TestRunInfo const& info) override {
    TestEventListenerBase::testRunStarting(info);
    if (!trapping<catch2_guard>()) return;
    m_scope.reset(new execution_monitor::runner_scope);
    m_capture.reset(new catch2_capture(false));
  }
  void fatalErrorEncountered(Catch::StringRef) override { m_fatal = true; }
  void testRunEnded(Catch::TestRunStats const& stats) override {
    if (!m_fatal) {
      m_capture.reset();
      m_scope.reset();
    }
    TestEventListenerBase::testRunEnded(stats);
  }

 private:
  std::unique_ptr<execution_monitor::runner_scope> m_scope;
  std::unique_ptr<catch2_capture> m_capture;
  bool m_fatal = false;
};

// Registered once, whichever units include this header.
inline bool register_catch2_run_listener() {
  static Catch::ListenerRegistrar<catch2_run_listener> const registrar;
  static_cast<void>(registrar);
  return true;
}
#endif

}  // namespace detail
}  // namespace monitored_test
}  // namespace quarv

#if defined(CATCH_CONFIG_EXTERNAL_INTERFACES) && !defined(CATCH_CONFIG_DISABLE)
namespace {
__attribute__((unused)) bool const quarv_catch2_run_listener_registered =
    ::quarv::monitored_test::detail::register_catch2_run_listener();
}  // namespace
#endif

// The framework's macro under the name it gives it with CATCH_CONFIG_PREFIX_ALL or without.
#ifdef CATCH_CONFIG_PREFIX_ALL
#define QUARV_CATCH2_TEST_CASE_ CATCH_TEST_CASE
#else
#define QUARV_CATCH2_TEST_CASE_ TEST_CASE
#endif

/// TEST_CASE(name, tags) with the body monitored; both arguments are optional, as for TEST_CASE.
/// A fault, an abort or an expired time limit fails the test case as an explicit failure, with
/// the monitor's report (and the test's frames) as its message, and the run goes on.
#define QUARV_TEST_CASE(...)                                                                      \
  QUARV_CATCH2_IMPL_(QUARV_CATCH2_NAME_(__COUNTER__), ::quarv::monitored_test::use_default_limit, \
                     __VA_ARGS__)

/// QUARV_TEST_CASE with a time limit of its own, in seconds (0: none).
#define QUARV_TIMED_TEST_CASE(name, tags, seconds) \
  QUARV_CATCH2_IMPL_(QUARV_CATCH2_NAME_(__COUNTER__), seconds, name, tags)

/// SCENARIO(name, tags) with the body monitored; GIVEN, WHEN and THEN as usual.
#define QUARV_SCENARIO(...) QUARV_TEST_CASE("Scenario: " __VA_ARGS__)

/// TEST_CASE_METHOD(fixture, name, tags): the fixture is made, used and destroyed under the
/// monitor.
#define QUARV_TEST_CASE_METHOD(fixture, ...)                                                  \
  QUARV_CATCH2_METHOD_IMPL_(QUARV_CATCH2_NAME_(__COUNTER__), QUARV_CATCH2_NAME_(__COUNTER__), \
                            QUARV_CATCH2_NAME_(__COUNTER__), fixture, __VA_ARGS__)

/// TEMPLATE_TEST_CASE(name, tags, types...) with each instance's body monitored; the body names
/// the type TestType, as in TEMPLATE_TEST_CASE.
#define QUARV_TEMPLATE_TEST_CASE(name, tags, ...)                                               \
  QUARV_CATCH2_TEMPLATE_IMPL_(QUARV_CATCH2_NAME_(__COUNTER__), QUARV_CATCH2_NAME_(__COUNTER__), \
                              QUARV_CATCH2_NAME_(__COUNTER__), name, tags, __VA_ARGS__)

#define QUARV_CATCH2_NAME_(n) QUARV_CATCH2_CAT_(quarv_catch2_body_, n)
#define QUARV_CATCH2_CAT_(a, b) a##b

#define QUARV_CATCH2_IMPL_(body, seconds, ...)                                       \
  static void body();                                                                \
  QUARV_CATCH2_TEST_CASE_(__VA_ARGS__) {                                             \
    ::quarv::monitored_test::detail::catch2_run(&body, static_cast<double>(seconds), \
                                                CATCH_INTERNAL_LINEINFO);            \
  }                                                                                  \
  static void body()

#define QUARV_CATCH2_METHOD_IMPL_(test_class, body, invoke, fixture, ...)                          \
  namespace {                                                                                      \
  struct test_class : INTERNAL_CATCH_REMOVE_PARENS(fixture) {                                      \
    void test();                                                                                   \
  };                                                                                               \
  void body() {                                                                                    \
    test_class quarv_fixture;                                                                      \
    quarv_fixture.test();                                                                          \
  }                                                                                                \
  void invoke() {                                                                                  \
    ::quarv::monitored_test::detail::catch2_run(&body, ::quarv::monitored_test::use_default_limit, \
                                                CATCH_INTERNAL_LINEINFO);                          \
  }                                                                                                \
  Catch::AutoReg const INTERNAL_CATCH_UNIQUE_NAME(quarv_catch2_registrar)(                         \
      Catch::makeTestInvoker(&invoke), CATCH_INTERNAL_LINEINFO, #fixture,                          \
      Catch::NameAndTags{__VA_ARGS__});                                                            \
  }                                                                                                \
  void test_class::test()

#define QUARV_CATCH2_TEMPLATE_IMPL_(test_name, test_func, body, name, tags, ...)               \
  template <typename TestType>                                                                 \
  static void body();                                                                          \
  INTERNAL_CATCH_TEMPLATE_TEST_CASE_2(test_name, test_func, name, tags, typename TestType,     \
                                      __VA_ARGS__) {                                           \
    ::quarv::monitored_test::detail::catch2_run(                                               \
        &body<TestType>, ::quarv::monitored_test::use_default_limit, CATCH_INTERNAL_LINEINFO); \
  }                                                                                            \
  template <typename TestType>                                                                 \
  static void body()

#endif  // QUARV_TEST_CATCH2_HPP
