// SPDX-License-Identifier: MIT
// A reference-counted pointer whose count block deletes the object through the pointer type that
// the first owner received, so a shared_ptr<Base> made from a Derived* deletes a Derived.
#ifndef QUARV_SHARED_PTR_HPP
#define QUARV_SHARED_PTR_HPP

#include <quarv/detail/assert.hpp>
#include <quarv/detail/shared_count.hpp>

namespace quarv {

/// Shared ownership of one object through a reference count.
///
/// Lifetime: copies share the object, which is deleted, as the type the first owner received,
/// when the last copy goes. The count is changed under a mutex, so copies may live on different
/// threads; the pointer object itself is not guarded.
///
/// Failure: when the count block cannot be allocated, the constructor deletes p and throws
/// std::bad_alloc, so nothing leaks. Dereferencing an empty pointer stops the process with a
/// failed assertion ("px != 0"), whatever NDEBUG says.
template <class T>
class shared_ptr {
 public:
  typedef T element_type;  ///< the type of the shared object

  shared_ptr() : px(0), pn() {}  ///< owns nothing

  /// Becomes the first owner of p, which must come from new and have no other owner.
  template <class Y>
  explicit shared_ptr(Y* p) : px(p), pn(p) {
    detail::sp_enable_shared_from_this(pn, p, p);
  }

  /// The shared object; the pointer must not be empty.
  T* operator->() const {
    QUARV_ASSERT(px != 0);
    return px;
  }
  /// The shared object; the pointer must not be empty.
  T& operator*() const {
    QUARV_ASSERT(px != 0);
    return *px;
  }
  T* get() const { return px; }                      ///< the shared object, possibly null
  long use_count() const { return pn.use_count(); }  ///< owners now; 0 when empty

  /// Exchanges the objects (and counts) of this and r; allocates nothing, cannot fail.
  void swap(shared_ptr& r) {
    T* const tmp = r.px;
    r.px = px;
    px = tmp;
    pn.swap(r.pn);
  }

 private:
  T* px;
  detail::shared_count pn;
};

}  // namespace quarv

#endif  // QUARV_SHARED_PTR_HPP
