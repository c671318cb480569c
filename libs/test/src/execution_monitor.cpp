// SPDX-License-Identifier: MIT
// Builds the execution monitor library.
#include <quarv/test/impl/execution_monitor.ipp>
#include <quarv/test/impl/symbolize.ipp>
