// SPDX-License-Identifier: MIT
// Provokes one failed assertion of the owning pointers, chosen by argv[1], and must die of it.
// Built with NDEBUG in force whatever the build type: the checks are meant to survive it.
#ifndef NDEBUG
#define NDEBUG
#endif

#include <cstdio>
#include <cstring>

#include <quarv/scoped_ptr.hpp>
#include <quarv/shared_ptr.hpp>
#include <quarv/test/utils/callback.hpp>

namespace {

struct widget {
  int value = 3;
};

int call_empty_callback() {
  quarv::unit_test::callback0<int> const empty;
  return empty();
}

int dereference_empty_shared_ptr() {
  quarv::shared_ptr<widget> const empty;
  return (*empty).value;
}

int arrow_through_empty_shared_ptr() {
  quarv::shared_ptr<widget> const empty;
  return empty->value;
}

int dereference_empty_scoped_ptr() {
  quarv::scoped_ptr<widget> const empty;
  return (*empty).value;
}

}  // namespace

int main(int argc, char* argv[]) {
  struct {
    char const* name;
    int (*provoke)();
  } const cases[] = {
      {"empty_callback", call_empty_callback},
      {"empty_shared_ptr_deref", dereference_empty_shared_ptr},
      {"empty_shared_ptr_arrow", arrow_through_empty_shared_ptr},
      {"empty_scoped_ptr_deref", dereference_empty_scoped_ptr},
  };
  if (argc != 2) return 2;
  for (auto const& c : cases) {
    if (std::strcmp(argv[1], c.name) == 0) {
      int const r = c.provoke();
      std::printf("survived with %d\n", r);
      return 0;
    }
  }
  std::fprintf(stderr, "unknown case %s\n", argv[1]);
  return 2;
}
