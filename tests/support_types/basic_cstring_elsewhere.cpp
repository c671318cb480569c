// SPDX-License-Identifier: MIT
// A second translation unit for the string view test: the empty views built here must sit on the
// same shared NUL as those built in the test's own unit.
#include <quarv/test/utils/basic_cstring/basic_cstring.hpp>

namespace quarv_test {

char const* empty_view_begin_elsewhere(bool from_null_pointer) {
  char const* const null_pointer = nullptr;
  return from_null_pointer ? quarv::unit_test::const_string(null_pointer).begin()
                           : quarv::unit_test::const_string().begin();
}

}  // namespace quarv_test
