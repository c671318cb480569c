// SPDX-License-Identifier: MIT
// The count block of shared_ptr, guarded by a POSIX mutex.
// A block counts the owners of one object and the weak references to it (plus one that all owners
// hold together). Each count change happens under the block's own mutex, and the decision to
// dispose or destroy is taken on the value read under it, so only one thread ever sees a count
// reach zero; disposal and destruction then run with no lock held.
#ifndef QUARV_DETAIL_SP_COUNTED_BASE_PT_HPP
#define QUARV_DETAIL_SP_COUNTED_BASE_PT_HPP

#include <pthread.h>

#include <typeinfo>

namespace quarv {
namespace detail {

class sp_counted_base {
 public:
  sp_counted_base() : use_count_(1), weak_count_(1) { pthread_mutex_init(&m_, 0); }
  virtual ~sp_counted_base() { pthread_mutex_destroy(&m_); }

  virtual void dispose() = 0;                               // release the managed object
  virtual void destroy() { delete this; }                   // delete the block itself
  virtual void* get_deleter(std::type_info const& ti) = 0;  // the deleter of that type, if any

  void add_ref_copy() {  // one more owner
    pthread_mutex_lock(&m_);
    ++use_count_;
    pthread_mutex_unlock(&m_);
  }

  void release() {  // one owner leaves
    pthread_mutex_lock(&m_);
    long const new_use_count = --use_count_;
    pthread_mutex_unlock(&m_);
    if (new_use_count == 0) {
      dispose();
      weak_release();
    }
  }

  void weak_release() {  // one weak reference leaves
    pthread_mutex_lock(&m_);
    long const new_weak_count = --weak_count_;
    pthread_mutex_unlock(&m_);
    if (new_weak_count == 0) destroy();
  }

  long use_count() const {  // owners now; a snapshot
    pthread_mutex_lock(&m_);
    long const r = use_count_;
    pthread_mutex_unlock(&m_);
    return r;
  }

  long weak_count() const {  // weak references now, plus one while owners remain; a snapshot
    pthread_mutex_lock(&m_);
    long const r = weak_count_;
    pthread_mutex_unlock(&m_);
    return r;
  }

 private:
  sp_counted_base(sp_counted_base const&);
  sp_counted_base& operator=(sp_counted_base const&);

  long use_count_;
  long weak_count_;
  mutable pthread_mutex_t m_;
};

}  // namespace detail
}  // namespace quarv

#endif  // QUARV_DETAIL_SP_COUNTED_BASE_PT_HPP
