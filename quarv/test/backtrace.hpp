// SPDX-License-Identifier: MIT
// Turns the record of a trapped signal into a readable backtrace: one frame a line, innermost
// first, with the function, and the source file and line when the binary has debug information,
// else the module and the offset in it. Reads files and allocates: never call it in a handler.
#ifndef QUARV_TEST_BACKTRACE_HPP
#define QUARV_TEST_BACKTRACE_HPP

#include <cstddef>
#include <iosfwd>

#include <quarv/test/detail/export.hpp>
#include <quarv/test/signal_record.hpp>

namespace quarv {

/// How much of the monitor's own part of a backtrace to show.
enum class backtrace_frames {
  /// The monitor's frames between the monitored function and its caller are folded into one line
  /// ("#4-#6 [3 frames of the execution monitor]"); the default.
  fold_monitor,
  every,  ///< every frame, the monitor's included
};

/// Writes the backtrace of record to os, one line a frame ("#0 f() at file.cpp:12"), the signal
/// trampoline named "<signal handler called>"; returns os.
QUARV_EXPORT std::ostream& write_backtrace(
    std::ostream& os, signal_record const& record,
    backtrace_frames frames = backtrace_frames::fold_monitor);

/// The same text into buffer, cut to size - 1 characters and always NUL-terminated (nothing is
/// written when size is 0). Returns the length of the whole text, as snprintf does.
QUARV_EXPORT std::size_t write_backtrace(
    char* buffer, std::size_t size, signal_record const& record,
    backtrace_frames frames = backtrace_frames::fold_monitor);

}  // namespace quarv

#endif  // QUARV_TEST_BACKTRACE_HPP
