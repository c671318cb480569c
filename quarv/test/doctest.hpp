// SPDX-License-Identifier: MIT
// doctest test cases whose bodies run under the execution monitor: QUARV_TEST_CASE,
// QUARV_TEST_CASE_FIXTURE, QUARV_TEST_CASE_TEMPLATE and QUARV_SCENARIO in place of TEST_CASE,
// TEST_CASE_FIXTURE, TEST_CASE_TEMPLATE and SCENARIO. A fault, an abort, an expired time limit or
// an exception doctest cannot describe fails that test case with the monitor's report, as an
// exception the test case threw, and the run goes on. A fixture's constructor and destructor are
// monitored with the body. With process isolation the body runs in a process of its own, whose
// assertions, messages and subcases come back to be reported here.
//
// This header replaces doctest's SUBCASE (and so GIVEN, WHEN, THEN) with one whose bookkeeping
// lives outside the body's frames: a subcase left open by a fault is closed as doctest closes it.
#ifndef QUARV_TEST_DOCTEST_HPP
#define QUARV_TEST_DOCTEST_HPP

#include <exception>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include <quarv/test/detail/test_process.hpp>
#include <quarv/test/monitored_test.hpp>

namespace quarv {
namespace monitored_test {

// doctest's REQUIRE exception and the types doctest describes itself reach it unchanged.
typedef describing_guard<doctest::detail::TestFailureException> doctest_guard;

namespace detail {

// What a test's process sends of doctest's.
enum doctest_event {
  doctest_assert = 1,         // an assertion's result
  doctest_message = 2,        // MESSAGE, WARN, FAIL_CHECK, FAIL...
  doctest_subcase_enter = 3,  // a SUBCASE met: name, file, line, whether it was entered
  doctest_subcase_leave = 4,  // its end: whether an exception was unwinding through it
  doctest_logged = 5          // the INFO texts an unwinding logged as it left their scopes
};

// How a kept exception reaches the parent.
enum doctest_kept { doctest_kept_failure = 1, doctest_kept_text = 2 };

inline bool unwinding() {
#if defined(__cpp_lib_uncaught_exceptions) && __cpp_lib_uncaught_exceptions >= 201411L
  return std::uncaught_exceptions() > 0;
#else
  return std::uncaught_exception();
#endif
}

// The subcases open on this thread, outermost first. doctest's own subcase objects live on the
// heap, so that a fault that abandons the frames of SUBCASE does not take them along.
inline std::vector<doctest::detail::Subcase*>& open_subcases() {
  static thread_local std::vector<doctest::detail::Subcase*> open;
  return open;
}

// What SUBCASE makes: doctest's Subcase, on the heap and known to the adapter.
class doctest_subcase {
 public:
  doctest_subcase(doctest::String const& name, char const* file, int line)
      : m_subcase(new doctest::detail::Subcase(name, file, line)) {
    open_subcases().push_back(m_subcase);
    if (in_test_process())
      send_record(wire_out(record_event)
                      .i(doctest_subcase_enter)
                      .s(name.c_str(), name.size())
                      .s(file)
                      .i(line)
                      .i(m_subcase->m_entered)
                      .done(),
                  true);
  }
  ~doctest_subcase() {
    if (in_test_process())
      send_record(wire_out(record_event).i(doctest_subcase_leave).i(unwinding()).done(), true);
    std::vector<doctest::detail::Subcase*>& open = open_subcases();
    for (std::size_t i = open.size(); i > 0; --i) {
      if (open[i - 1] == m_subcase) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i - 1));
        break;
      }
    }
    delete m_subcase;
  }
  doctest_subcase(doctest_subcase const&) = delete;
  doctest_subcase& operator=(doctest_subcase const&) = delete;

  explicit operator bool() const { return m_subcase->m_entered; }

 private:
  doctest::detail::Subcase* const m_subcase;
};

// Ends a subcase as an exception unwinding out of it ends it: doctest then notes, once per run of
// the test case, that the exception is reported when the test case has been left.
inline void end_subcase_unwinding(doctest::detail::Subcase* subcase) {
  struct unwinding_mark {};
  struct deleter {
    doctest::detail::Subcase* subcase;
    ~deleter() { delete subcase; }
  };
  try {
    deleter const d = {subcase};
    static_cast<void>(d);
    throw unwinding_mark();
  } catch (unwinding_mark const&) {
  }
}

// Closes the subcases opened since `depth` that a failed call left open, innermost first, as the
// unwinding that ended the call would have, had their frames had anything to run.
inline void close_subcases(std::size_t depth) {
  std::vector<doctest::detail::Subcase*>& open = open_subcases();
  while (open.size() > depth) {
    doctest::detail::Subcase* const subcase = open.back();
    open.pop_back();
    end_subcase_unwinding(subcase);
  }
}

// An INFO or CAPTURE left by a fault points into the abandoned frames; doctest would read it for
// the next report. A scope of doctest's own kind takes such entries off its list.
class context_remover : public doctest::detail::ContextScopeBase {
 public:
  // Leaves `count` entries on the list (this one, pushed by the base, goes too).
  void remove_down_to(int count) {
    while (doctest::IReporter::get_num_active_contexts() > count) destroy();
  }
  void stringify(std::ostream*) const override {}
};

inline void remove_contexts(int count) {
  if (doctest::IReporter::get_num_active_contexts() <= count) return;
  context_remover remover;
  remover.remove_down_to(count);
}

// In the parent, the text an INFO had in the child, for the reports that read it.
class replayed_context : public doctest::detail::ContextScopeBase {
 public:
  explicit replayed_context(std::string text) : m_text(std::move(text)) {}
  ~replayed_context() override { destroy(); }
  void stringify(std::ostream* os) const override { *os << m_text; }

 private:
  std::string m_text;
};

// Logs an INFO text as doctest logs one that an exception unwinds out of: for the report of the
// exception that ends the test case.
inline void log_context_unwinding(std::string const& text) {
  struct unwinding_mark {};
  struct deleter {
    replayed_context* context;
    ~deleter() { delete context; }
  };
  try {
    deleter const d = {new replayed_context(text)};
    static_cast<void>(d);
    throw unwinding_mark();
  } catch (unwinding_mark const&) {
  }
}

// In a test's process, before a failed call's end: the INFO texts the unwinding logged.
inline void send_logged_contexts() {
  int const count = doctest::IReporter::get_num_stringified_contexts();
  if (count <= 0) return;
  doctest::String const* const texts = doctest::IReporter::get_stringified_contexts();
  wire_out out(record_event);
  out.i(doctest_logged).i(count);
  for (int i = 0; i < count; ++i) out.s(texts[i].c_str(), texts[i].size());
  send_record(out.done(), true);
}

// Characters from the child that doctest keeps a pointer to, kept as long as the program.
inline char const* kept_text(std::string const& text) {
  static std::set<std::string> texts;
  return texts.insert(text).first->c_str();
}

inline std::ostream* doctest_report_stream() {
  doctest::ContextOptions const* const options = doctest::getContextOptions();
  return options != nullptr ? options->cout : nullptr;
}

// The exception doctest's run loop sees when an assertion that ends the test case has failed;
// throwing it also tells doctest that the failure is already reported.
inline void note_failure_exception() {
  try {
    doctest::detail::throwException();
  } catch (doctest::detail::TestFailureException const&) {
  }
}

// In a test's process: every assertion and message goes to the parent as well; doctest's fatal
// path (a signal the monitor does not take) ends the process before it reports a whole run.
struct doctest_child_listener : public doctest::IReporter {
  explicit doctest_child_listener(doctest::ContextOptions const&) {}

  void report_query(doctest::QueryData const&) override {}
  void test_run_start() override {}
  void test_run_end(doctest::TestRunStats const&) override {}
  void test_case_start(doctest::TestCaseData const&) override {}
  void test_case_reenter(doctest::TestCaseData const&) override {}
  void test_case_end(doctest::CurrentTestCaseStats const&) override {}
  void test_case_exception(doctest::TestCaseException const& e) override {
    if (!in_test_process() || !e.is_crash) return;
    send_record(wire_out(record_fatal)
                    .s("doctest reported a crash: " + std::string(e.error_string.c_str()))
                    .done(),
                false);
    _exit(1);
  }
  void subcase_start(doctest::SubcaseSignature const&) override {}
  void subcase_end() override {}
  void log_assert(doctest::AssertData const& a) override {
    if (!in_test_process()) return;
    // log() has put the exception's text in quotes; the parent's log() puts them back.
    std::string exception(a.m_exception.c_str(), a.m_exception.size());
    if (exception.size() >= 2 && exception[0] == '"' && exception[exception.size() - 1] == '"')
      exception = exception.substr(1, exception.size() - 2);
    wire_out out(record_event);
    out.i(doctest_assert)
        .i(a.m_at)
        .s(a.m_file)
        .i(a.m_line)
        .s(a.m_expr)
        .i(a.m_failed)
        .i(a.m_threw)
        .s(exception)
        .s(a.m_decomp.c_str(), a.m_decomp.size())
        .i(a.m_threw_as)
        .s(a.m_exception_type)
        .s(a.m_exception_string.c_str());
    add_contexts(out, a.m_failed);
    send_record(out.done(), true);
  }
  void log_message(doctest::MessageData const& m) override {
    if (!in_test_process()) return;
    wire_out out(record_event);
    out.i(doctest_message)
        .s(m.m_file)
        .i(m.m_line)
        .i(m.m_severity)
        .s(m.m_string.c_str(), m.m_string.size());
    add_contexts(out, !(m.m_severity & doctest::assertType::is_warn));
    send_record(out.done(), true);
  }
  void test_case_skipped(doctest::TestCaseData const&) override {}

  // The INFO texts in force, for a failure: reports such as JUnit's keep them.
  static void add_contexts(wire_out& out, bool wanted) {
    int const count = wanted ? doctest::IReporter::get_num_active_contexts() : 0;
    out.i(count);
    doctest::IContextScope const* const* const contexts = doctest::IReporter::get_active_contexts();
    for (int i = 0; i < count; ++i) {
      std::ostringstream text;
      contexts[i]->stringify(&text);
      out.s(text.str());
    }
  }
};

// The parent's side: doctest's state brought up to what the child did, with its reports silent
// (the child's reporters printed them already), and the subcases the child left open.
class doctest_replay {
 public:
  ~doctest_replay() { close_open(); }

  void operator()(wire_in& in) {
    silenced_streams const quiet(doctest_report_stream());
    switch (in.i()) {
      case doctest_assert: replay_assert(in); break;
      case doctest_message: replay_message(in); break;
      case doctest_subcase_enter: {
        std::string const name = in.s();
        char const* const file = kept_text(in.s());
        int const line = static_cast<int>(in.i());
        m_open.push_back(new doctest::detail::Subcase(doctest::String(name.c_str()), file, line));
        break;
      }
      case doctest_subcase_leave:
        if (!m_open.empty()) {
          doctest::detail::Subcase* const subcase = m_open.back();
          m_open.pop_back();
          // The child's subcase ended while an exception unwound through it: so does the parent's.
          if (in.i() != 0)
            end_subcase_unwinding(subcase);
          else
            delete subcase;
        }
        break;
      case doctest_logged: {
        long long const count = in.i();
        for (long long i = 0; i < count; ++i) log_context_unwinding(in.s());
        break;
      }
      default: break;
    }
  }

  // The subcases the child left open as its call failed, innermost first: ended now, as the
  // unwinding that ended the call would have ended them.
  void close_open() {
    while (!m_open.empty()) {
      doctest::detail::Subcase* const subcase = m_open.back();
      m_open.pop_back();
      end_subcase_unwinding(subcase);
    }
  }

 private:
  static void read_contexts(wire_in& in, std::vector<std::unique_ptr<replayed_context> >& into) {
    long long const count = in.i();
    for (long long i = 0; i < count; ++i) into.emplace_back(new replayed_context(in.s()));
  }

  static void replay_assert(wire_in& in) {
    doctest::assertType::Enum const at = static_cast<doctest::assertType::Enum>(in.i());
    char const* const file = kept_text(in.s());
    int const line = static_cast<int>(in.i());
    char const* const expr = kept_text(in.s());
    bool const failed = in.i() != 0;
    bool const threw = in.i() != 0;
    std::string const exception = in.s();
    std::string const decomp = in.s();
    bool const threw_as = in.i() != 0;
    char const* const exception_type = kept_text(in.s());
    std::string const exception_string = in.s();
    std::vector<std::unique_ptr<replayed_context> > contexts;
    read_contexts(in, contexts);
    doctest::detail::ResultBuilder rb(at, file, line, expr, exception_type,
                                      doctest::String(exception_string.c_str()));
    rb.m_failed = failed;
    rb.m_threw = threw;
    rb.m_threw_as = threw_as;
    rb.m_decomp = doctest::String(decomp.c_str());
    rb.m_exception = doctest::String(exception.c_str());
    // log() works the result of an exception check out again from these: a passed check of the
    // exception's text compares equal.
    if (!failed && (at & doctest::assertType::is_throws_with))
      rb.m_exception = rb.m_exception_string;
    rb.log();
    if (rb.m_failed && doctest::detail::checkIfShouldThrow(at)) note_failure_exception();
  }

  static void replay_message(wire_in& in) {
    char const* const file = kept_text(in.s());
    int const line = static_cast<int>(in.i());
    doctest::assertType::Enum const severity = static_cast<doctest::assertType::Enum>(in.i());
    std::string const text = in.s();
    std::vector<std::unique_ptr<replayed_context> > contexts;
    read_contexts(in, contexts);
    doctest::detail::MessageBuilder mb(file, line, severity);
    mb* doctest::String(text.c_str());
    mb.log();
    if (severity & doctest::assertType::is_require) note_failure_exception();
  }

  std::vector<doctest::detail::Subcase*> m_open;
};

// What the child's kept exception says: doctest's REQUIRE exception, or the text doctest would
// give it (its own translators included).
inline void describe_doctest_exception(std::exception_ptr const& kept, long long& kind,
                                       std::string& text) {
  try {
    std::rethrow_exception(kept);
  } catch (doctest::detail::TestFailureException const&) {
    kind = doctest_kept_failure;
  } catch (...) {
    doctest::detail::ResultBuilder rb(doctest::assertType::DT_CHECK, __FILE__, __LINE__, "");
    rb.translateException();
    kind = doctest_kept_text;
    text.assign(rb.m_exception.c_str(), rb.m_exception.size());
  }
}

template <typename Body>
void doctest_run_in_process(Body body, double own_limit) {
  std::size_t const subcases = open_subcases().size();
  int const contexts = doctest::IReporter::get_num_active_contexts();
  outcome const o = run<doctest_guard>(body, own_limit);
  if (!o.failed) return;
  remove_contexts(contexts);
  close_subcases(subcases);
  throw text_exception(o.message);
}

template <typename Body>
void doctest_run_isolated(Body body, double own_limit) {
  std::ostream* const report = doctest_report_stream();
  test_process child(false);
  child.set_report_stream(report);
  if (child.start()) {
    if (report != nullptr) point_report_stream(*report);
    call_in_test_process<doctest_guard>(body, time_limit(own_limit), describe_doctest_exception,
                                        send_logged_contexts);
    end_test_process(0);
  }
  if (!child.started()) throw text_exception(failure_message(child.failure_for_end("")));
  call_end end;
  std::string fatal;
  bool ended;
  {
    doctest_replay replay;
    ended = next_call_end(child, replay, end, fatal);
    std::string record;
    while (child.next(record)) {
    }
  }
  if (!ended) throw text_exception(failure_message(child.failure_for_end(fatal)));
  if (end.how == call_report) throw text_exception(failure_message(end.report));
  if (end.how == call_kept) {
    if (end.kept_kind == doctest_kept_failure) doctest::detail::throwException();
    throw text_exception(end.kept_text);
  }
}

// The body of every monitored test case: in this process or in one of its own.
template <typename Body>
void doctest_run(Body body, double own_limit) {
  if (isolated<doctest_guard>())
    doctest_run_isolated(body, own_limit);
  else
    doctest_run_in_process(body, own_limit);
}

}  // namespace detail
}  // namespace monitored_test
}  // namespace quarv

DOCTEST_REGISTER_LISTENER("quarv", 1, ::quarv::monitored_test::detail::doctest_child_listener);

#undef DOCTEST_SUBCASE
#define DOCTEST_SUBCASE(name)                                                    \
  if (::quarv::monitored_test::detail::doctest_subcase const& DOCTEST_ANONYMOUS( \
          QUARV_DOCTEST_SUBCASE_) DOCTEST_UNUSED =                               \
          ::quarv::monitored_test::detail::doctest_subcase(name, __FILE__, __LINE__))

/// TEST_CASE(decorators) with the body monitored; decorators such as doctest::skip() apply as
/// usual. A fault, an abort or an expired time limit fails the test case as an exception would,
/// with the monitor's report (and the test's frames) as its text, and the run goes on.
#define QUARV_TEST_CASE(decorators)                                 \
  QUARV_DOCTEST_IMPL_(QUARV_DOCTEST_NAME_(__COUNTER__), decorators, \
                      ::quarv::monitored_test::use_default_limit)

/// QUARV_TEST_CASE with a time limit of its own, in seconds (0: none).
#define QUARV_TIMED_TEST_CASE(decorators, seconds) \
  QUARV_DOCTEST_IMPL_(QUARV_DOCTEST_NAME_(__COUNTER__), decorators, seconds)

/// SCENARIO(name) with the body monitored; GIVEN, WHEN and THEN as usual.
#define QUARV_SCENARIO(name) QUARV_TEST_CASE("  Scenario: " name)

/// TEST_CASE_FIXTURE(fixture, decorators): the fixture is made, used and destroyed under the
/// monitor.
#define QUARV_TEST_CASE_FIXTURE(fixture, decorators)                     \
  QUARV_DOCTEST_FIXTURE_IMPL_(QUARV_DOCTEST_NAME_(__COUNTER__), fixture, \
                              QUARV_DOCTEST_NAME_(__COUNTER__), decorators)

/// TEST_CASE_TEMPLATE(decorators, T, types...) with each instance's body monitored.
#define QUARV_TEST_CASE_TEMPLATE(decorators, T, ...)                            \
  QUARV_DOCTEST_TEMPLATE_IMPL_(decorators, T, QUARV_DOCTEST_NAME_(__COUNTER__), \
                               QUARV_DOCTEST_NAME_(__COUNTER__), __VA_ARGS__)

#define QUARV_DOCTEST_NAME_(n) QUARV_DOCTEST_CAT_(quarv_doctest_body_, n)
#define QUARV_DOCTEST_CAT_(a, b) a##b

#define QUARV_DOCTEST_IMPL_(body, decorators, seconds)                                 \
  static void body();                                                                  \
  DOCTEST_TEST_CASE(decorators) {                                                      \
    ::quarv::monitored_test::detail::doctest_run(&body, static_cast<double>(seconds)); \
  }                                                                                    \
  static void body()

#define QUARV_DOCTEST_FIXTURE_IMPL_(der, base, body, decorators)                              \
  namespace {                                                                                 \
  struct der : public base {                                                                  \
    void f();                                                                                 \
  };                                                                                          \
  void body() {                                                                               \
    der v;                                                                                    \
    v.f();                                                                                    \
  }                                                                                           \
  }                                                                                           \
  DOCTEST_TEST_CASE(decorators) {                                                             \
    ::quarv::monitored_test::detail::doctest_run(&body,                                       \
                                                 ::quarv::monitored_test::use_default_limit); \
  }                                                                                           \
  inline void der::f()

#define QUARV_DOCTEST_TEMPLATE_IMPL_(dec, T, anon, body, ...)                                 \
  template <typename T>                                                                       \
  static void body();                                                                         \
  DOCTEST_TEST_CASE_TEMPLATE_DEFINE_IMPL(dec, T, DOCTEST_CAT(anon, ITERATOR), anon) {         \
    ::quarv::monitored_test::detail::doctest_run(&body<T>,                                    \
                                                 ::quarv::monitored_test::use_default_limit); \
  }                                                                                           \
  DOCTEST_TEST_CASE_TEMPLATE_INSTANTIATE_IMPL(anon, anon, std::tuple<__VA_ARGS__>)            \
  template <typename T>                                                                       \
  static void body()

#endif  // QUARV_TEST_DOCTEST_HPP
