// SPDX-License-Identifier: MIT
// The Catch2 adapter's edge cases; the process test picks one by name.
#define CATCH_CONFIG_MAIN
#include <quarv/test/catch2.hpp>

#include <string>

#include "faults.hpp"

namespace {

void spin_forever() {
  bool volatile forever = true;
  while (forever) {
  }
}

}  // namespace

// Two faults in a row, each inside Catch2's own signal actions for its test case.
QUARV_TEST_CASE("first fault") { quarv_test::write_through_null(); }
QUARV_TEST_CASE("second fault") { quarv_test::write_through_null(); }

// A fault in one section fails that run of the body; the other section still runs.
QUARV_TEST_CASE("sections") {
  SECTION("faults") { quarv_test::write_through_null(); }
  SECTION("passes") { CHECK(1 == 1); }
}

// Catch2 describes a thrown std::string itself; an int is the monitor's.
QUARV_TEST_CASE("string") { throw std::string("from a string"); }
QUARV_TEST_CASE("int") { throw 7; }

QUARV_TEST_CASE("uses the default limit") { spin_forever(); }
