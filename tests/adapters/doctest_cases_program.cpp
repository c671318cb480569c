// SPDX-License-Identifier: MIT
// The doctest adapter's edge cases; the process test picks one with --test-case.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <quarv/test/doctest.hpp>

#include <string>

#include "faults.hpp"

namespace {

void spin_forever() {
  bool volatile forever = true;
  while (forever) {
  }
}

}  // namespace

// Two faults in a row, each inside doctest's own signal actions for its test case.
QUARV_TEST_CASE("first fault") { quarv_test::write_through_null(); }
QUARV_TEST_CASE("second fault") { quarv_test::write_through_null(); }

// A fault in one subcase fails that run of the body; the other subcase still runs.
QUARV_TEST_CASE("subcases") {
  SUBCASE("faults") { quarv_test::write_through_null(); }
  SUBCASE("passes") { CHECK(1 == 1); }
}

// doctest describes a thrown std::string itself; an int is the monitor's.
QUARV_TEST_CASE("string") { throw std::string("from a string"); }
QUARV_TEST_CASE("int") { throw 7; }

QUARV_TEST_CASE("uses the default limit") { spin_forever(); }
