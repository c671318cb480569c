// SPDX-License-Identifier: MIT
// Catch2 with monitored test cases: a null write, an abort and a hang each fail their own test
// case with the monitor's report, and the run goes on. Catch2 counts the passes and failures
// itself and exits with the number of failed test cases. Catch2 2 has no skip at run time: a
// hidden test case ("[.]") is its way to leave one out.
//
// expected exit code: 5
// expected summary: test cases: 7 | 2 passed | 5 failed
#define CATCH_CONFIG_MAIN
#include <quarv/test/catch2.hpp>

#include <cstdlib>
#include <stdexcept>

namespace {

// The faults are the point of this example: keep the undefined-behaviour sanitizer out of their
// way, and use volatile accesses so the compiler leaves them in.
__attribute__((no_sanitize("undefined"))) void write_through_null() {
  int volatile* volatile p = nullptr;
  *p = 1;
}

void spin_forever() {
  bool volatile forever = true;
  while (forever) {
  }
}

}  // namespace

QUARV_TEST_CASE("passes", "[adapter]") { CHECK(2 + 2 == 4); }

QUARV_TEST_CASE("null write", "[adapter]") { write_through_null(); }

QUARV_TEST_CASE("abort", "[adapter]") { std::abort(); }

QUARV_TIMED_TEST_CASE("hang", "[adapter]", 1) { spin_forever(); }

QUARV_TEST_CASE("throws", "[adapter]") { throw std::runtime_error("no such file"); }

QUARV_TEST_CASE("failed assertion", "[adapter]") {
  REQUIRE(2 + 2 == 5);
  write_through_null();  // never reached: REQUIRE threw
}

QUARV_TEST_CASE("skipped", "[adapter][.]") { write_through_null(); }

QUARV_TEST_CASE("passes after the others", "[adapter]") { CHECK(2 * 2 == 4); }
