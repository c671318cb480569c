// SPDX-License-Identifier: MIT
// GoogleTest tests whose bodies run under the execution monitor: QUARV_TEST, QUARV_TEST_F,
// QUARV_TEST_P and QUARV_TYPED_TEST in place of TEST, TEST_F, TEST_P and TYPED_TEST. A fault, an
// abort, an expired time limit or an exception GoogleTest cannot describe fails that test with the
// monitor's report, and the run goes on. The fixture's constructor, SetUp and TearDown are
// monitored too. With process isolation, SetUp, the body and TearDown run in a process of the
// test's own, and every assertion result comes back to be reported here.
#ifndef QUARV_TEST_GTEST_HPP
#define QUARV_TEST_GTEST_HPP

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <quarv/test/detail/test_process.hpp>
#include <quarv/test/monitored_test.hpp>

namespace quarv {
namespace monitored_test {

// GoogleTest reports every std::exception with its what(), its own failure exception (thrown
// under --gtest_throw_on_failure) among them; everything else is left to the monitor.
struct gtest_guard {
  static bool const whole_run_scope = true;  // GoogleTest installs no signal actions

  // Not in the child that a "threadsafe" death test runs again from the start: it is there to die.
  static bool monitored() {
#if GTEST_HAS_DEATH_TEST
    return GTEST_FLAG_GET(internal_run_death_test).empty();
#else
    return true;
#endif
  }

  // --gtest_break_on_failure asks for a trap into the debugger at the first failure, which ends
  // the run as without the adapter; faults go to the debugger with it.
  static bool trapping() { return !GTEST_FLAG_GET(break_on_failure); }

  template <typename Body>
  static std::exception_ptr call(Body& body) {
    try {
      body();
    } catch (std::exception const&) {
      return std::current_exception();
    }
    return std::exception_ptr();
  }
};

namespace detail {

// GoogleTest's CaptureStdout and CaptureStderr are no scope objects: a capture begun by a body
// that then faulted would swallow the rest of the run's output. After a failed call the adapter
// ends a capture still in force (fd 1 or 2 GoogleTest's capture file), which that call, the one
// that did not end as it meant to, most likely began. Looked at only then: a call that passes
// costs no system call for it.
inline bool capture_in_force(int fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t const n = readlink(path, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strstr(target, "gtest_captured_stream") != nullptr;
}

inline void end_captures_in_force() {
#if GTEST_HAS_STREAM_REDIRECTION
  if (capture_in_force(STDOUT_FILENO)) ::testing::internal::GetCapturedStdout();
  if (capture_in_force(STDERR_FILENO)) ::testing::internal::GetCapturedStderr();
#endif
}

// Two parts of GoogleTest's state live in a body's frames with no public way back when a fault
// leaves those frames behind: the test part result reporters that EXPECT_FATAL_FAILURE and
// EXPECT_NONFATAL_FAILURE put in force (GoogleTest would report into the dead frame next), and the
// entries SCOPED_TRACE pushes on its trace stack. The adapter reaches the two members that put
// them back through explicit instantiations, which may name private members: the reporter a
// ScopedFakeTestPartResultReporter replaced, which it puts back when it ends, and PopGTestTrace.
template <typename Tag, typename Tag::type Member>
struct gtest_private {
  friend typename Tag::type gtest_member(Tag) { return Member; }
};
struct gtest_replaced_reporter {
  typedef ::testing::TestPartResultReporterInterface* ::testing::ScopedFakeTestPartResultReporter::*
      type;
  friend type gtest_member(gtest_replaced_reporter);
};
struct gtest_pop_trace {
  typedef void (::testing::UnitTest::*type)();
  friend type gtest_member(gtest_pop_trace);
};
template struct gtest_private<gtest_replaced_reporter,
                              &::testing::ScopedFakeTestPartResultReporter::old_reporter_>;
template struct gtest_private<gtest_pop_trace, &::testing::UnitTest::PopGTestTrace>;

typedef ::testing::ScopedFakeTestPartResultReporter gtest_scoped_reporter;

// The reporter in force, for this thread or for all threads, as a reporter of GoogleTest's own
// kind finds it when it begins.
inline ::testing::TestPartResultReporterInterface* gtest_reporter(
    gtest_scoped_reporter::InterceptMode mode) {
  ::testing::TestPartResultArray unused;
  gtest_scoped_reporter const probe(mode, &unused);
  return probe.*gtest_member(gtest_replaced_reporter());
}

// Puts reporter in force again: a reporter of GoogleTest's own kind puts back, as it ends, what
// it is told it replaced.
inline void put_back_gtest_reporter(gtest_scoped_reporter::InterceptMode mode,
                                    ::testing::TestPartResultReporterInterface* reporter) {
  ::testing::TestPartResultArray unused;
  gtest_scoped_reporter probe(mode, &unused);
  probe.*gtest_member(gtest_replaced_reporter()) = reporter;
}

// Whether GoogleTest's trace stack holds a SCOPED_TRACE that a fault left behind: at the level of
// a test's phases no trace of the test's own is live, so any is. Asked of a result of GoogleTest's
// own kind, reported to a reporter of the adapter's own (a success: it neither breaks nor throws).
inline bool trace_left_behind() {
  ::testing::TestPartResultArray results;
  {
    gtest_scoped_reporter const probe(gtest_scoped_reporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                      &results);
    ::testing::internal::AssertHelper(::testing::TestPartResult::kSuccess, __FILE__, __LINE__, "") =
        ::testing::Message();
  }
  return results.size() == 1 &&
         std::strstr(results.GetTestPartResult(0).message(), "Google Test trace:") != nullptr;
}

// GoogleTest's state as a monitored call begins, and after a failed one, all of it put back as
// it was: the reporters, the trace stack, a capture of the output. Reading it costs no system
// call; only a failed call puts anything back.
class gtest_state {
 public:
  gtest_state()
      : m_thread(gtest_reporter(gtest_scoped_reporter::INTERCEPT_ONLY_CURRENT_THREAD)),
        m_all(gtest_reporter(gtest_scoped_reporter::INTERCEPT_ALL_THREADS)) {}

  void put_back() const {
    if (gtest_reporter(gtest_scoped_reporter::INTERCEPT_ONLY_CURRENT_THREAD) != m_thread)
      put_back_gtest_reporter(gtest_scoped_reporter::INTERCEPT_ONLY_CURRENT_THREAD, m_thread);
    if (gtest_reporter(gtest_scoped_reporter::INTERCEPT_ALL_THREADS) != m_all)
      put_back_gtest_reporter(gtest_scoped_reporter::INTERCEPT_ALL_THREADS, m_all);
    while (trace_left_behind())
      (::testing::UnitTest::GetInstance()->*gtest_member(gtest_pop_trace()))();
    end_captures_in_force();
  }

 private:
  ::testing::TestPartResultReporterInterface* const m_thread;
  ::testing::TestPartResultReporterInterface* const m_all;
};

// In a test's process: every assertion result goes to the parent, none is printed here.
class gtest_child_listener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(::testing::TestPartResult const& result) override {
    char const* const file = result.file_name();
    send_record(wire_out(record_event)
                    .i(result.type())
                    .i(file != nullptr)
                    .s(file)
                    .i(result.line_number())
                    .s(result.message())
                    .done(),
                true);
  }
};

inline void report_gtest_failure(char const* file, int line, std::string const& message) {
  GTEST_FAIL_AT(file, line) << message;
}

// The names of what a kept exception of GoogleTest's says: its what().
inline void describe_gtest_exception(std::exception_ptr const& kept, long long& kind,
                                     std::string& text) {
  kind = 0;
  try {
    std::rethrow_exception(kept);
  } catch (std::exception const& e) {
    text = e.what();
  } catch (...) {
  }
}

// The monitored life of one test object: SetUp, the body and TearDown, each a monitored call; with
// process isolation all three in one process of the test's own, whose results are reported here
// phase by phase. A member of every monitored test class.
class gtest_session {
 public:
  gtest_session(char const* file, int line, double limit)
      : m_file(file), m_line(line), m_limit(limit) {}

  template <typename Test>
  void set_up(Test& test) {
    if (!detail::isolated<gtest_guard>()) {
      in_process([&test] { test.quarv_set_up(); });
      return;
    }
    m_child.reset(new detail::test_process(true));
    if (m_child->start()) run_in_child(test);
    if (!m_child->started()) {
      detail::report_gtest_failure(m_file, m_line,
                                   failure_message(m_child->failure_for_end(std::string())));
      m_child.reset();
      return;
    }
    await_call();
  }

  template <typename Test>
  void body(Test& test) {
    if (!detail::isolated<gtest_guard>()) {
      in_process([&test] { test.quarv_body(); });
      return;
    }
    await_call();
  }

  template <typename Test>
  void tear_down(Test& test) {
    if (!detail::isolated<gtest_guard>()) {
      in_process([&test] { test.quarv_tear_down(); });
      return;
    }
    await_call();
    if (m_child) {
      std::string record;
      while (m_child->next(record)) {
      }
      m_child.reset();
    }
  }

 private:
  gtest_session(gtest_session const&);
  gtest_session& operator=(gtest_session const&);

  // What a failed call left of GoogleTest's state in frames it did not unwind is put back before
  // the failure is reported.
  template <typename Call>
  void in_process(Call call) {
    detail::gtest_state const state;
    outcome const o = run<gtest_guard>(call, m_limit);
    if (!o.failed) return;
    state.put_back();
    detail::report_gtest_failure(m_file, m_line, o.message);
  }

  // The child: SetUp, then the body unless SetUp failed fatally or skipped, then TearDown, as
  // GoogleTest runs them; after a trapped signal nothing more runs. Never returns.
  template <typename Test>
  [[noreturn]] void run_in_child(Test& test) {
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new detail::gtest_child_listener);
    std::chrono::nanoseconds const limit = time_limit(m_limit);
    auto set_up = [&test] { test.quarv_set_up(); };
    auto body = [&test] { test.quarv_body(); };
    auto tear_down = [&test] { test.quarv_tear_down(); };
    int const r =
        detail::call_in_test_process<gtest_guard>(set_up, limit, detail::describe_gtest_exception);
    if (r == detail::child_returned && !::testing::Test::HasFatalFailure() &&
        !::testing::Test::IsSkipped())
      detail::call_in_test_process<gtest_guard>(body, limit, detail::describe_gtest_exception);
    detail::call_in_test_process<gtest_guard>(tear_down, limit, detail::describe_gtest_exception);
    detail::end_test_process(0);
  }

  // The parent: reports the child's results up to the end of its next call, and how it ended.
  void await_call() {
    if (!m_child || !m_child->running()) return;
    detail::call_end end;
    std::string fatal;
    auto replay = [](detail::wire_in& in) {
      ::testing::TestPartResult::Type const type =
          static_cast< ::testing::TestPartResult::Type>(in.i());
      bool const has_file = in.i() != 0;
      std::string const file = in.s();
      int const line = static_cast<int>(in.i());
      std::string const message = in.s();
      ::testing::internal::AssertHelper(type, has_file ? file.c_str() : nullptr, line,
                                        message.c_str()) = ::testing::Message();
    };
    if (!detail::next_call_end(*m_child, replay, end, fatal)) {
      if (m_child->ended_between_calls() && fatal.empty()) return;
      detail::report_gtest_failure(m_file, m_line,
                                   failure_message(m_child->failure_for_end(fatal)));
      return;
    }
    if (end.how == detail::call_report)
      detail::report_gtest_failure(m_file, m_line, failure_message(end.report));
    else if (end.how == detail::call_kept)
      throw detail::text_exception(end.kept_text);
  }

  char const* const m_file;
  int const m_line;
  double const m_limit;
  std::unique_ptr<detail::test_process> m_child;
};

// Makes the test object under the monitor: a fault in the fixture's constructor fails the test,
// which GoogleTest then does not run. An exception reaches GoogleTest, which names the
// constructor.
template <typename Test>
Test* make_gtest_test(char const* file, int line, double limit) {
  Test* made = nullptr;
  auto make = [&made] { made = new Test; };
  gtest_state const state;
  outcome const o = run<gtest_guard>(make, limit);
  if (!o.failed) return made;
  state.put_back();
  report_gtest_failure(file, line, o.message);
  return nullptr;
}

template <typename Test>
class gtest_factory : public ::testing::internal::TestFactoryBase {
 public:
  gtest_factory(char const* file, int line) : m_file(file), m_line(line) {}
  ::testing::Test* CreateTest() override {
    return make_gtest_test<Test>(m_file, m_line, use_default_limit);
  }

 private:
  char const* m_file;
  int m_line;
};

// QUARV_TYPED_TEST's registration: TYPED_TEST's, one test per type of the suite's list, each made
// under the monitor.
template <template <typename> class Fixture, typename TestSel, typename Types>
struct gtest_typed_registrar {
  static bool add(::testing::internal::CodeLocation const& location, char const* file,
                  char const* case_name, char const* test_name, std::size_t index,
                  std::vector<std::string> const& type_names) {
    typedef typename Types::Head Type;
    typedef Fixture<Type> FixtureClass;
    typedef typename TestSel::template Bind<Type>::type TestClass;
    ::testing::internal::MakeAndRegisterTestInfo(
        (std::string(case_name) + "/" + type_names[index]).c_str(), test_name,
        ::testing::internal::GetTypeName<Type>().c_str(), nullptr, location,
        ::testing::internal::GetTypeId<FixtureClass>(),
        ::testing::internal::SuiteApiResolver<TestClass>::GetSetUpCaseOrSuite(file, location.line),
        ::testing::internal::SuiteApiResolver<TestClass>::GetTearDownCaseOrSuite(file,
                                                                                 location.line),
        new gtest_factory<TestClass>(file, location.line));
    return gtest_typed_registrar<Fixture, TestSel, typename Types::Tail>::add(
        location, file, case_name, test_name, index + 1, type_names);
  }
};

template <template <typename> class Fixture, typename TestSel>
struct gtest_typed_registrar<Fixture, TestSel, ::testing::internal::None> {
  static bool add(::testing::internal::CodeLocation const&, char const*, char const*, char const*,
                  std::size_t, std::vector<std::string> const&) {
    return true;
  }
};

// Names a QUARV_TEST_P class to GoogleTest's registry, whose factory for it (below) makes the
// test under the monitor.
template <typename Test>
struct gtest_param_test {
  typedef typename Test::ParamType ParamType;
};

}  // namespace detail
}  // namespace monitored_test
}  // namespace quarv

namespace testing {
namespace internal {

// The factory of a QUARV_TEST_P test: TEST_P's, with the test made under the monitor. A
// specialization of GoogleTest's own factory, which alone may set the parameter.
template <typename Test>
class ParameterizedTestFactory< ::quarv::monitored_test::detail::gtest_param_test<Test> >
    : public TestFactoryBase {
 public:
  typedef typename Test::ParamType ParamType;
  explicit ParameterizedTestFactory(ParamType parameter) : m_parameter(parameter) {}
  Test* CreateTest() override {
    Test::SetParam(&m_parameter);
    return ::quarv::monitored_test::detail::make_gtest_test<Test>(
        Test::quarv_file(), Test::quarv_line(), ::quarv::monitored_test::use_default_limit);
  }

 private:
  ParamType const m_parameter;
};

}  // namespace internal
}  // namespace testing

/// TEST(suite, name) with the body monitored: a fault, an abort, an expired time limit or an
/// exception GoogleTest cannot describe fails this test with the monitor's report (and, for a
/// signal or a limit, the test's frames) as its failure message, and the run goes on.
#define QUARV_TEST(suite, name) \
  QUARV_GTEST_IMPL_(suite, name, ::testing::Test, ::quarv::monitored_test::use_default_limit)

/// TEST_F(fixture, name) with the fixture's constructor, SetUp, the body and TearDown monitored.
#define QUARV_TEST_F(fixture, name) \
  QUARV_GTEST_IMPL_(fixture, name, fixture, ::quarv::monitored_test::use_default_limit)

/// QUARV_TEST with a time limit of its own, in seconds (0: none).
#define QUARV_TIMED_TEST(suite, name, seconds) \
  QUARV_GTEST_IMPL_(suite, name, ::testing::Test, seconds)

/// QUARV_TEST_F with a time limit of its own, in seconds (0: none).
#define QUARV_TIMED_TEST_F(fixture, name, seconds) \
  QUARV_GTEST_IMPL_(fixture, name, fixture, seconds)

#define QUARV_GTEST_CLASS_(suite, name) suite##_##name##_QuarvTest

// The members every monitored test class has: the three phases for the session, and the
// overrides through which GoogleTest runs them.
#define QUARV_GTEST_MEMBERS_(parent, seconds)                                      \
 public:                                                                           \
  void quarv_set_up() { this->quarv_fixture::SetUp(); }                            \
  void quarv_tear_down() { this->quarv_fixture::TearDown(); }                      \
  void quarv_body();                                                               \
  static char const* quarv_file() { return __FILE__; }                             \
  static int quarv_line() { return __LINE__; }                                     \
                                                                                   \
 private:                                                                          \
  typedef parent quarv_fixture;                                                    \
  void SetUp() override { quarv_session.set_up(*this); }                           \
  void TestBody() override { quarv_session.body(*this); }                          \
  void TearDown() override { quarv_session.tear_down(*this); }                     \
  ::quarv::monitored_test::detail::gtest_session quarv_session{__FILE__, __LINE__, \
                                                               static_cast<double>(seconds)};

// Registered through RegisterTest with a factory that returns the parent type, so GoogleTest
// sees the same fixture as for TEST or TEST_F and both kinds can share one suite.
#define QUARV_GTEST_IMPL_(suite, name, parent, seconds)                                 \
  static_assert(sizeof(#suite) > 1, "the suite name must not be empty");                \
  static_assert(sizeof(#name) > 1, "the test name must not be empty");                  \
  class QUARV_GTEST_CLASS_(suite, name) : public parent {                               \
   public:                                                                              \
    QUARV_GTEST_CLASS_(suite, name)() {}                                                \
    QUARV_GTEST_MEMBERS_(parent, seconds)                                               \
    static ::testing::TestInfo* const quarv_test_info;                                  \
  };                                                                                    \
  ::testing::TestInfo* const QUARV_GTEST_CLASS_(suite, name)::quarv_test_info =         \
      ::testing::RegisterTest(                                                          \
          #suite, #name, nullptr, nullptr, __FILE__, __LINE__, []() -> parent* {        \
            return ::quarv::monitored_test::detail::make_gtest_test<QUARV_GTEST_CLASS_( \
                suite, name)>(__FILE__, __LINE__, seconds);                             \
          });                                                                           \
  void QUARV_GTEST_CLASS_(suite, name)::quarv_body()

/// TEST_P(suite, name) with the fixture and the body monitored; INSTANTIATE_TEST_SUITE_P as usual.
#define QUARV_TEST_P(suite, name)                                                                  \
  class QUARV_GTEST_CLASS_(suite, name) : public suite {                                           \
   public:                                                                                         \
    QUARV_GTEST_CLASS_(suite, name)() {}                                                           \
    QUARV_GTEST_MEMBERS_(suite, ::quarv::monitored_test::use_default_limit)                        \
    static int quarv_register() {                                                                  \
      ::testing::UnitTest::GetInstance()                                                           \
          ->parameterized_test_registry()                                                          \
          .GetTestSuitePatternHolder<suite>(#suite,                                                \
                                            ::testing::internal::CodeLocation(__FILE__, __LINE__)) \
          ->AddTestPattern(                                                                        \
              #suite, #name,                                                                       \
              new ::testing::internal::TestMetaFactory<                                            \
                  ::quarv::monitored_test::detail::gtest_param_test<QUARV_GTEST_CLASS_(suite,      \
                                                                                       name)> >(), \
              ::testing::internal::CodeLocation(__FILE__, __LINE__));                              \
      return 0;                                                                                    \
    }                                                                                              \
    static int const quarv_registered;                                                             \
  };                                                                                               \
  int const QUARV_GTEST_CLASS_(suite, name)::quarv_registered =                                    \
      QUARV_GTEST_CLASS_(suite, name)::quarv_register();                                           \
  void QUARV_GTEST_CLASS_(suite, name)::quarv_body()

/// TYPED_TEST(suite, name) with the fixture and the body monitored; TYPED_TEST_SUITE as usual.
/// The body names the type TypeParam and the fixture TestFixture, as in TYPED_TEST.
#define QUARV_TYPED_TEST(suite, name)                                                         \
  static_assert(sizeof(#name) > 1, "the test name must not be empty");                        \
  template <typename gtest_TypeParam_>                                                        \
  class QUARV_GTEST_CLASS_(suite, name) : public suite<gtest_TypeParam_> {                    \
   public:                                                                                    \
    QUARV_GTEST_CLASS_(suite, name)() {}                                                      \
    QUARV_GTEST_MEMBERS_(suite<gtest_TypeParam_>, ::quarv::monitored_test::use_default_limit) \
    typedef suite<gtest_TypeParam_> TestFixture;                                              \
    typedef gtest_TypeParam_ TypeParam;                                                       \
  };                                                                                          \
  static bool const quarv_##suite##_##name##_registered __attribute__((unused)) =             \
      ::quarv::monitored_test::detail::gtest_typed_registrar<                                 \
          suite, ::testing::internal::TemplateSel<QUARV_GTEST_CLASS_(suite, name)>,           \
          GTEST_TYPE_PARAMS_(                                                                 \
              suite)>::add(::testing::internal::CodeLocation(__FILE__, __LINE__), __FILE__,   \
                           #suite, #name, 0,                                                  \
                           ::testing::internal::GenerateNames<GTEST_NAME_GENERATOR_(suite),   \
                                                              GTEST_TYPE_PARAMS_(suite)>());  \
  template <typename gtest_TypeParam_>                                                        \
  void QUARV_GTEST_CLASS_(suite, name)<gtest_TypeParam_>::quarv_body()

#endif  // QUARV_TEST_GTEST_HPP
