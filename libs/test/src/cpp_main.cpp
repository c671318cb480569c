// SPDX-License-Identifier: MIT
// Builds the library that supplies main.
#include <quarv/test/impl/cpp_main.ipp>
