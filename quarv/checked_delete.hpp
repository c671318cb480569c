// SPDX-License-Identifier: MIT
// Deletion that refuses incomplete types.
// Deleting through a pointer to an incomplete type compiles but skips the destructor; every owner
// in quarv deletes through this function so that such a mistake fails to compile instead.
#ifndef QUARV_CHECKED_DELETE_HPP
#define QUARV_CHECKED_DELETE_HPP

namespace quarv {

/// Deletes *x with a plain delete-expression; a null x does nothing. An incomplete T fails to
/// compile instead of skipping the destructor.
template <class T>
inline void checked_delete(T* x) {
  typedef char type_must_be_complete[sizeof(T) ? 1 : -1];
  (void)sizeof(type_must_be_complete);
  delete x;
}

}  // namespace quarv

#endif  // QUARV_CHECKED_DELETE_HPP
