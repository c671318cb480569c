// SPDX-License-Identifier: MIT
// doctest with monitored test cases: a null write, an abort and a hang each fail their own test
// case with the monitor's report, and the run goes on. doctest counts the passes, the skip and the
// failures itself and exits with 1.
//
// expected exit code: 1
// expected summary: [doctest] test cases: 7 | 2 passed | 5 failed | 1 skipped
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <quarv/test/doctest.hpp>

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

QUARV_TEST_CASE("passes") { CHECK(2 + 2 == 4); }

QUARV_TEST_CASE("null write") { write_through_null(); }

QUARV_TEST_CASE("abort") { std::abort(); }

QUARV_TIMED_TEST_CASE("hang", 1) { spin_forever(); }

QUARV_TEST_CASE("throws") { throw std::runtime_error("no such file"); }

QUARV_TEST_CASE("failed assertion") {
  REQUIRE(2 + 2 == 5);
  write_through_null();  // never reached: REQUIRE threw
}

QUARV_TEST_CASE("skipped" * doctest::skip()) { write_through_null(); }

QUARV_TEST_CASE("passes after the others") { CHECK(2 * 2 == 4); }
