// SPDX-License-Identifier: MIT
// A non-zero result is a failure the program reports itself, here the number of rejected inputs.
// The library prints the value and the process exits with 1, whatever the value was.
//
// expected exit code: 1
// expected output: **** error return code: 3
#include <vector>

namespace {

bool valid_port(int port) { return port > 0 && port < 65536; }

}  // namespace

int cpp_main(int, char*[]) {
  std::vector<int> const ports = {80, 0, 443, 70000, -1, 8080};
  int rejected = 0;
  for (int port : ports) {
    if (!valid_port(port)) ++rejected;
  }
  return rejected;
}
