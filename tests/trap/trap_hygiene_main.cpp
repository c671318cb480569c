// SPDX-License-Identifier: MIT
// A program run by the library's main whose cpp_main ends in ways that used to break the process:
//   free_abort   a heap-corruption abort inside free(), with the allocator's lock held, so that
//                nothing allocates again; main must still print its report and end
//   thread_exit  cpp_main ends the main thread with pthread_exit while another thread finishes
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

int cpp_main(int argc, char* argv[]) {
  char const* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "free_abort") == 0) {
    std::thread idle([] { pause(); });  // the allocator locks only with a second thread
    idle.detach();
    char* volatile chunk = static_cast<char*>(std::malloc(2000));
    char* volatile fence = static_cast<char*>(std::malloc(16));
    std::free(chunk);
    std::free(chunk);
    (void)fence;
    return 0;
  }
  if (std::strcmp(mode, "thread_exit") == 0) {
    std::thread([] {
      usleep(20000);
      ssize_t const n = write(STDOUT_FILENO, "the other thread finished\n", 26);
      (void)n;
    }).detach();
    pthread_exit(0);
  }
  return 2;
}
