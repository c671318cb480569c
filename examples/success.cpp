// SPDX-License-Identifier: MIT
// The smallest monitored program. The library supplies main; the program defines cpp_main and
// returns 0 when all went well. Nothing is printed on standard output, and standard error gets
// the confirmation line (set QUARV_VESKAL_CONFIRM=no to silence it).
//
// expected exit code: 0
// expected output: (none)
#include <numeric>
#include <vector>

int cpp_main(int, char*[]) {
  std::vector<int> const v = {1, 2, 3, 4};
  int const sum = std::accumulate(v.begin(), v.end(), 0);
  return sum == 10 ? 0 : 1;
}
