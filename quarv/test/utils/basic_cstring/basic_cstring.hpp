// SPDX-License-Identifier: MIT
// A non-owning, read-only view of a run of characters, held as two pointers.
// Conversion from a character pointer is implicit on purpose: messages are made from literals,
// exception texts and getenv() results, and every call site would otherwise spell the type out.
// A view never allocates and never copies characters; it reads whatever its range holds now.
#ifndef QUARV_TEST_UTILS_BASIC_CSTRING_BASIC_CSTRING_HPP
#define QUARV_TEST_UTILS_BASIC_CSTRING_BASIC_CSTRING_HPP

#include <cstddef>
#include <string>
#include <type_traits>
#if __cplusplus >= 201703L
#include <string_view>
#endif

#include <quarv/test/utils/basic_cstring/basic_cstring_fwd.hpp>
#include <quarv/test/utils/basic_cstring/bcs_char_traits.hpp>

namespace quarv {
namespace unit_test {

/// A read-only view of a run of characters that live elsewhere, held as two pointers.
///
/// Lifetime: the view owns nothing. It is valid as long as the characters it covers exist, and it
/// shows what they hold when it is read, so a view of a buffer that is later rewritten reads the
/// new contents. Copying a view copies the two pointers; destroying one does nothing.
///
/// Failure: no operation checks its arguments (beyond the null test of the constructor from a
/// NUL-terminated string), allocates, or throws, except the conversion to a std::string, which
/// allocates and may throw std::bad_alloc.
///
/// Used as quarv::unit_test::const_string, the view of `char const` in which every message of
/// the monitor travels.
template <typename CharT>
class basic_cstring {
 public:
  typedef ut_detail::bcs_char_traits_impl<CharT> traits_type;  ///< the character operations
  typedef CharT value_type;                                    ///< the viewed character type
  typedef value_type* pointer;                                 ///< a pointer into the view
  typedef std::size_t size_type;                               ///< a count of characters

  /// The empty view, over the shared empty string null_str().
  basic_cstring() : m_begin(null_str()), m_end(m_begin) {}
  /// The characters of s before its NUL, which is not part of the view; a null s gives the
  /// empty view. Scans s once.
  basic_cstring(pointer s)  // NOLINT(google-explicit-constructor): see the opening comment
      : m_begin(s ? s : null_str()), m_end(m_begin + (s ? traits_type::length(s) : 0)) {}
  /// arg_size characters from s, unchecked and unscanned: the caller guarantees that they can
  /// be read for as long as the view is used.
  basic_cstring(pointer s, size_type arg_size) : m_begin(s), m_end(s + arg_size) {}

  // Copying and assignment copy the two pointers (the implicit members); nothing to destroy.

  pointer begin() { return m_begin; }        ///< the first character
  pointer begin() const { return m_begin; }  ///< the first character
  pointer end() const { return m_end; }      ///< one past the last character
  /// The number of characters.
  size_type size() const { return static_cast<size_type>(m_end - m_begin); }

  /// A copy of the characters, embedded NULs included: `std::string(e.what())`. Explicit
  /// because it allocates (and may throw std::bad_alloc); the copy is how a message outlives
  /// the buffer it views.
  explicit operator std::basic_string<typename std::remove_const<CharT>::type>() const {
    return std::basic_string<typename std::remove_const<CharT>::type>(m_begin, size());
  }
#if __cplusplus >= 201703L
  /// The same characters as a std::string_view (C++17 and later): no copy, valid exactly as
  /// long as this view.
  operator std::basic_string_view<typename std::remove_const<CharT>::type>() const noexcept {
    return std::basic_string_view<typename std::remove_const<CharT>::type>(m_begin, size());
  }
#endif

  /// One read-only NUL, shared by every empty view in the program.
  static pointer null_str() {
    static CharT null = CharT();
    return &null;
  }

 private:
  pointer m_begin;
  pointer m_end;
};

/// Equal when both hold the same characters; sizes are compared first, so views of different
/// lengths are told apart without reading a character. Any two empty views are equal.
template <typename CharT1, typename CharT2>
inline bool operator==(basic_cstring<CharT1> const& s1, basic_cstring<CharT2> const& s2) {
  typedef typename basic_cstring<CharT1>::traits_type traits_type;
  return s1.size() == s2.size() && traits_type::compare(s1.begin(), s2.begin(), s1.size()) == 0;
}

/// Compares s1 with the view of the NUL-terminated s2 (a null s2 is the empty view).
template <typename CharT1, typename CharT2>
inline bool operator==(basic_cstring<CharT1> const& s1, CharT2* s2) {
  return s1 == basic_cstring<CharT2>(s2);
}

/// The negation of s1 == s2.
template <typename CharT>
inline bool operator!=(basic_cstring<CharT> const& s1, CharT* s2) {
  return !(s1 == s2);
}

}  // namespace unit_test
}  // namespace quarv

#endif  // QUARV_TEST_UTILS_BASIC_CSTRING_BASIC_CSTRING_HPP
