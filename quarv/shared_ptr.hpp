// A reference-counted pointer whose count block deletes the object through the pointer type that
// the first owner received, so a shared_ptr<Base> made from a Derived* deletes a Derived.
#ifndef QUARV_SHARED_PTR_HPP
#define QUARV_SHARED_PTR_HPP

#include <quarv/detail/assert.hpp>
#include <quarv/detail/shared_count.hpp>

namespace quarv {

template <class T>
class shared_ptr {
 public:
  typedef T element_type;

  shared_ptr() : px(0), pn() {}  // owns nothing

  // First owner of p; see shared_count for what happens when the count block cannot be made.
  template <class Y>
  explicit shared_ptr(Y* p) : px(p), pn(p) {
    detail::sp_enable_shared_from_this(pn, p, p);
  }

  T* operator->() const {  // the shared object; the pointer must not be empty
    QUARV_ASSERT(px != 0);
    return px;
  }
  T& operator*() const {
    QUARV_ASSERT(px != 0);
    return *px;
  }
  T* get() const { return px; }                      // the shared object, possibly null
  long use_count() const { return pn.use_count(); }  // owners now; 0 when empty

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
