// The main thread sits inside the monitored cpp_main while a second thread, which runs no
// monitored call, writes through a null pointer. That fault is not the monitor's to report: the
// process must meet the action it had before the monitor, as if there were no monitor.
//
// With HARDENING_OWN_HANDLER=1 in the environment the program installs its own SIGSEGV handler
// before main runs; that handler writes one line and ends the process with exit code 42.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

__attribute__((no_sanitize("undefined"))) void write_through_null() {
  volatile int* p = nullptr;
  *p = 1;
}

extern "C" void own_segv_handler(int) {
  static char const line[] = "program's own SIGSEGV handler\n";
  ssize_t const n = write(STDOUT_FILENO, line, sizeof line - 1);
  (void)n;
  _exit(42);
}

struct install_own_handler {
  install_own_handler() {
    char const* want = std::getenv("HARDENING_OWN_HANDLER");
    if (want == nullptr || std::strcmp(want, "1") != 0) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = own_segv_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
  }
} const g_install_own_handler;

}  // namespace

int cpp_main(int, char*[]) {
  alarm(20);  // a watchdog: should the fault loop instead of ending the process, SIGALRM ends it
  std::thread faulting(write_through_null);
  faulting.join();
  return 0;  // never reached: the fault ends the process
}
