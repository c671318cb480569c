// SPDX-License-Identifier: MIT
// Symbol visibility for the quarv libraries.
// The libraries are built with hidden visibility; QUARV_EXPORT marks the few names that form the
// public interface, and the exception classes, whose type information must be shared across the
// library boundary for a handler in the program to catch what the library throws.
#ifndef QUARV_TEST_DETAIL_EXPORT_HPP
#define QUARV_TEST_DETAIL_EXPORT_HPP

#if defined(__GNUC__) || defined(__clang__)
/// Marks a name as part of the shared libraries' interface.
#define QUARV_EXPORT __attribute__((visibility("default")))
#else
#define QUARV_EXPORT
#endif

#endif  // QUARV_TEST_DETAIL_EXPORT_HPP
