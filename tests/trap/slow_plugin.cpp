// SPDX-License-Identifier: MIT
// A plugin whose constructor runs for 200 ms, inside dlopen, with the loader's lock held: longer
// than the time limit of the call that loads it.
#include <chrono>

namespace {

__attribute__((constructor)) void slow_start() {
  auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace
