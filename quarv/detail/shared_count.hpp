// SPDX-License-Identifier: MIT
// One owner's share of a count block; the block is created by the first owner.
#ifndef QUARV_DETAIL_SHARED_COUNT_HPP
#define QUARV_DETAIL_SHARED_COUNT_HPP

#include <quarv/checked_delete.hpp>
#include <quarv/detail/sp_counted_impl.hpp>

namespace quarv {
namespace detail {

class shared_count {
 public:
  shared_count() : pi_(0) {}  // owns nothing

  // Becomes the first owner of p. p is owned from the moment it arrives: if the block cannot be
  // made, p is deleted before the exception leaves, so the caller never leaks it.
  template <class Y>
  explicit shared_count(Y* p) : pi_(0) {
    try {
      pi_ = new sp_counted_impl_p<Y>(p);
    } catch (...) {
      checked_delete(p);
      throw;
    }
  }

  shared_count(shared_count const& r) : pi_(r.pi_) {
    if (pi_ != 0) pi_->add_ref_copy();
  }

  shared_count& operator=(shared_count const& r) {
    shared_count(r).swap(*this);
    return *this;
  }

  ~shared_count() {
    if (pi_ != 0) pi_->release();
  }

  void swap(shared_count& r) {
    sp_counted_base* const tmp = r.pi_;
    r.pi_ = pi_;
    pi_ = tmp;
  }

  long use_count() const { return pi_ != 0 ? pi_->use_count() : 0; }  // owners now
  sp_counted_base* block() const { return pi_; }                      // the count block, or null

 private:
  sp_counted_base* pi_;
};

// Hook for types that can hand out shared pointers to themselves; no type stored here can.
inline void sp_enable_shared_from_this(shared_count const&, ...) {}

}  // namespace detail
}  // namespace quarv

#endif  // QUARV_DETAIL_SHARED_COUNT_HPP
