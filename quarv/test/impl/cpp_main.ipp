// The monitored main: runs the program's cpp_main() under the execution monitor, prints the
// outcome and chooses the exit code. Compiled into the library that supplies main.
#ifndef QUARV_TEST_IMPL_CPP_MAIN_IPP
#define QUARV_TEST_IMPL_CPP_MAIN_IPP

#include <cstdlib>
#include <iostream>

#include <quarv/cstdlib.hpp>
#include <quarv/test/backtrace.hpp>
#include <quarv/test/execution_monitor.hpp>
#include <quarv/test/signal_record.hpp>
#include <quarv/test/utils/basic_cstring/io.hpp>

// Defined by the program that links with the library.
int cpp_main(int argc, char* argv[]);

namespace {

// Carries main's arguments to cpp_main() through the monitor's callback.
class cpp_main_caller {
 public:
  cpp_main_caller(int argc, char** argv) : m_argc(argc), m_argv(argv) {}
  int operator()() { return cpp_main(m_argc, m_argv); }

 private:
  int m_argc;
  char** m_argv;
};

}  // namespace

// Exported even under hidden visibility: the program's start-up code must find it here.
QUARV_EXPORT int main(int argc, char* argv[]) {
  using quarv::unit_test::const_string;
  int result;
  quarv::signal_record const* trapped = 0;  // set when the failure was a trapped signal

  const_string p(std::getenv("QUARV_TEST_CATCH_SYSTEM_ERRORS"));
  bool const catch_system_errors = p != "no";

  try {
    quarv::execution_monitor ex_mon;
    result = ex_mon.execute(quarv::unit_test::callback0<int>(cpp_main_caller(argc, argv)),
                            catch_system_errors, 0);
    if (result == 0) {
      result = quarv::exit_success;
    } else {
      std::cout << "\n**** error return code: " << result << std::endl;
      result = quarv::exit_failure;
    }
  } catch (quarv::execution_exception const& exex) {
    std::cout << "\n**** exception(" << static_cast<int>(exex.code()) << "): " << exex.what()
              << std::endl;
    result = quarv::exit_exception_failure;
    trapped = quarv::last_signal_record();
  }

  // The outcome line above is flushed first, so the two streams keep their order on one pipe.
  if (result != quarv::exit_success) {
    std::cerr << "******** errors detected; see standard output for details ********" << std::endl;
    // Where it failed, only on request: the usual lines stay exactly as they are without it.
    if (trapped != 0 && const_string(std::getenv("QUARV_VESKAL_BACKTRACE")) == "yes")
      quarv::write_backtrace(std::cerr, *trapped) << std::flush;
  } else {
    const_string confirm(std::getenv("QUARV_VESKAL_CONFIRM"));
    if (confirm != "no") std::cerr << std::flush << "no errors detected" << std::endl;
  }

  return result;
}

#endif  // QUARV_TEST_IMPL_CPP_MAIN_IPP
