// SPDX-License-Identifier: MIT
// The symbolizer as a build without libdw has it, compiled into the fallback test itself.
#include <quarv/test/impl/symbolize.ipp>
