// SPDX-License-Identifier: MIT
// A type-erased nullary callback: owns a heap copy of any functor and calls it through one virtual
// function. Copies share the one functor copy. Building one costs two allocations (the functor
// copy, then its count block); calling it costs one virtual call and none.
#ifndef QUARV_TEST_UTILS_CALLBACK_HPP
#define QUARV_TEST_UTILS_CALLBACK_HPP

#include <type_traits>

#include <quarv/shared_ptr.hpp>

namespace quarv {
namespace unit_test {

template <typename R>
class callback0;

namespace ut_detail {

template <typename R>
struct invoker {
  template <typename F>
  R invoke(F& f) {
    return f();
  }
};

template <typename R>
class callback0_impl {
 public:
  virtual ~callback0_impl() {}
  virtual R invoke() = 0;
};

template <typename R, typename F>
class callback0_impl_t : public callback0_impl<R> {
 public:
  explicit callback0_impl_t(F const& f) : m_f(f) {}
  R invoke() override { return invoker<R>().invoke(m_f); }

 private:
  F m_f;
};

template <typename T, typename R>
struct is_callback0 : std::is_same<typename std::decay<T>::type, callback0<R> > {};

}  // namespace ut_detail

/// A nullary callable returning R, type-erased: what execution_monitor::execute runs.
///
/// Lifetime: it owns a heap copy of the functor it was made from, shared by all its copies and
/// destroyed with the last of them; the original functor may go as soon as the callback is made.
///
/// Failure: making one allocates twice and may throw std::bad_alloc, after which nothing is
/// leaked. Calling it returns the functor's result and lets the functor's exceptions through.
/// Calling an empty (default-constructed) callback stops the process with a failed assertion.
template <typename R>
class callback0 {
 public:
  callback0() {}  ///< empty: calling it fails the "px != 0" assertion

  /// Wraps a copy of f, which must be callable with no arguments and return R (or a type that
  /// converts to R). Implicit on purpose, so that execute() takes a lambda or functor as it is;
  /// another callback0 is copied instead of wrapped.
  template <typename F,
            typename = typename std::enable_if<!ut_detail::is_callback0<F, R>::value>::type>
  callback0(F f)  // NOLINT(google-explicit-constructor): see above
      : m_impl(new ut_detail::callback0_impl_t<R, F>(f)) {}

  R operator()() const { return m_impl->invoke(); }  ///< calls the stored copy; result unchanged

 private:
  shared_ptr<ut_detail::callback0_impl<R> > m_impl;
};

}  // namespace unit_test
}  // namespace quarv

#endif  // QUARV_TEST_UTILS_CALLBACK_HPP
