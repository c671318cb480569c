// SPDX-License-Identifier: MIT
// The count block for one pointer type: deletes the object as the first owner typed it.
#ifndef QUARV_DETAIL_SP_COUNTED_IMPL_HPP
#define QUARV_DETAIL_SP_COUNTED_IMPL_HPP

#include <quarv/checked_delete.hpp>
#include <quarv/detail/sp_counted_base_pt.hpp>

namespace quarv {
namespace detail {

template <class X>
class sp_counted_impl_p : public sp_counted_base {
 public:
  explicit sp_counted_impl_p(X* px) : px_(px) {}

  void dispose() override { checked_delete(px_); }
  void* get_deleter(std::type_info const&) override { return 0; }  // plain delete: no deleter

 private:
  sp_counted_impl_p(sp_counted_impl_p const&);
  sp_counted_impl_p& operator=(sp_counted_impl_p const&);

  X* px_;
};

}  // namespace detail
}  // namespace quarv

#endif  // QUARV_DETAIL_SP_COUNTED_IMPL_HPP
