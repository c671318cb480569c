// SPDX-License-Identifier: MIT
// A sole-owner pointer: deletes what it holds when it goes, and can be neither copied nor assigned.
#ifndef QUARV_SCOPED_PTR_HPP
#define QUARV_SCOPED_PTR_HPP

#include <quarv/checked_delete.hpp>
#include <quarv/detail/assert.hpp>

namespace quarv {

/// Sole ownership of one object, deleted with checked_delete when the pointer goes.
///
/// Lifetime: the object lives exactly as long as the scoped_ptr; it can be neither copied nor
/// assigned, so ownership never moves. Failure: dereferencing an empty pointer stops the process
/// with a failed assertion ("ptr != 0"), whatever NDEBUG says.
template <class T>
class scoped_ptr {
  typedef T* scoped_ptr::*unspecified_bool_type;

 public:
  typedef T element_type;  ///< the type of the owned object

  explicit scoped_ptr(T* p = 0) : ptr(p) {}  ///< takes sole ownership of p (null: owns nothing)
  ~scoped_ptr() { checked_delete(ptr); }     ///< deletes the owned object, if any

  /// The held object; the pointer must not be empty.
  T& operator*() const {
    QUARV_ASSERT(ptr != 0);
    return *ptr;
  }
  T* get() const { return ptr; }  ///< the held pointer, possibly null; still owned by this

  /// Tests true when an object is held. A member pointer rather than bool keeps a scoped_ptr
  /// from taking part in arithmetic or comparisons by accident (the C++11 explicit operator bool
  /// idiom without needing it).
  operator unspecified_bool_type() const { return ptr == 0 ? 0 : &scoped_ptr::ptr; }

 private:
  scoped_ptr(scoped_ptr const&);
  scoped_ptr& operator=(scoped_ptr const&);

  T* ptr;
};

}  // namespace quarv

#endif  // QUARV_SCOPED_PTR_HPP
