// SPDX-License-Identifier: MIT
// The callback and the pointers that own its functor: what a call returns and throws, what a
// callback costs on the heap, the order in which its last owner takes it apart, and that no
// failure while building one leaks or destroys anything twice.
//
// The global operator new and operator delete are replaced in this file so that the tests can log
// every allocation and release, and make the Nth allocation throw. ThreadSanitizer's runtime
// supplies its own, so under it the replacement is left out and the heap tests report skipped.
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include <quarv/checked_delete.hpp>
#include <quarv/detail/shared_count.hpp>
#include <quarv/scoped_ptr.hpp>
#include <quarv/shared_ptr.hpp>
#include <quarv/test/utils/callback.hpp>

#include "sanitizer.hpp"

namespace {

enum class ev { alloc, release, constructed, destroyed, invoked };

struct event {
  ev kind;
  void const* p;
  std::size_t size;
};

// What happened on the heap and to the probes while recording was on. Fixed storage: the log is
// written from inside operator new, which must not allocate.
struct heap_log {
  static constexpr int capacity = 64;
  event events[capacity];
  int size = 0;
  bool overflowed = false;
  bool recording = false;
  int attempts = 0;  // allocations asked for while recording
  int fail_at = 0;   // the attempt that throws instead; 0 for none
  bool throw_on_heap_copy = false;

  void add(ev kind, void const* p, std::size_t n = 0) {
    if (!recording) return;
    if (size == capacity) {
      overflowed = true;
      return;
    }
    events[size++] = event{kind, p, n};
  }
  // True when p lies inside the most recent allocation.
  bool in_last_allocation(void const* p) const {
    for (int i = size - 1; i >= 0; --i) {
      if (events[i].kind != ev::alloc) continue;
      char const* const b = static_cast<char const*>(events[i].p);
      char const* const q = static_cast<char const*>(p);
      return q >= b && q < b + events[i].size;
    }
    return false;
  }
};

heap_log g_log;

// The allocation failure that the tests inject; the attempt number tells it from any other.
struct injected_bad_alloc : std::bad_alloc {
  explicit injected_bad_alloc(int n) : attempt(n) {}
  char const* what() const noexcept override { return "injected allocation failure"; }
  int attempt;
};

}  // namespace

#if !QUARV_TEST_TSAN
void* operator new(std::size_t size) {
  if (g_log.recording) {
    int const attempt = ++g_log.attempts;
    if (attempt == g_log.fail_at) throw injected_bad_alloc(attempt);
  }
  void* const p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  g_log.add(ev::alloc, p, size);
  return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
  return ::operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
  if (p != nullptr) g_log.add(ev::release, p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { ::operator delete(p); }
#endif

namespace {

using quarv::unit_test::callback0;

struct copy_failure {
  int code;
};

struct functor_error : std::runtime_error {
  explicit functor_error(int i) : std::runtime_error("from the functor"), id(i) {}
  int id;
};

// A functor that logs its life. Its copy constructor throws, when asked to, for the one copy that
// is made inside fresh heap storage: the callback's own copy.
struct probe {
  int state = 0;
  bool throws = false;

  probe() { g_log.add(ev::constructed, this); }
  probe(probe const& other) : state(other.state), throws(other.throws) {
    if (g_log.throw_on_heap_copy && g_log.in_last_allocation(this)) throw copy_failure{31};
    g_log.add(ev::constructed, this);
  }
  probe& operator=(probe const&) = delete;
  ~probe() { g_log.add(ev::destroyed, this); }

  int operator()() {
    g_log.add(ev::invoked, this);
    if (throws) throw functor_error(17);
    return ++state;
  }
};

typedef quarv::unit_test::ut_detail::callback0_impl_t<int, probe> probe_impl;
typedef quarv::detail::sp_counted_impl_p<probe_impl> probe_block;

class CallbackHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QUARV_TEST_TSAN) GTEST_SKIP() << "no heap log: ThreadSanitizer owns operator new here";
    g_log = heap_log();
  }
  void TearDown() override { g_log.recording = false; }

  void start(int fail_at = 0) {
    g_log.attempts = 0;
    g_log.fail_at = fail_at;
    g_log.recording = true;
  }
  void stop() { g_log.recording = false; }
  int mark() const { return g_log.size; }

  // Events [from, to) of one kind.
  static std::vector<event> of_kind(ev kind, int from = 0, int to = -1) {
    std::vector<event> r;
    if (to < 0) to = g_log.size;
    for (int i = from; i < to; ++i)
      if (g_log.events[i].kind == kind) r.push_back(g_log.events[i]);
    return r;
  }

  // The probe built inside the first allocation: the callback's own copy, or null.
  static void const* heap_probe() {
    std::vector<event> const allocs = of_kind(ev::alloc);
    if (allocs.empty()) return nullptr;
    char const* const b = static_cast<char const*>(allocs[0].p);
    for (event const& e : of_kind(ev::constructed)) {
      char const* const q = static_cast<char const*>(e.p);
      if (q >= b && q < b + allocs[0].size) return e.p;
    }
    return nullptr;
  }

  static int count(ev kind, void const* p) {
    int n = 0;
    for (event const& e : of_kind(kind)) n += e.p == p;
    return n;
  }

  // Every probe built is destroyed exactly once and only while alive; every allocation is
  // released exactly once. Returns the first violation, or an empty string.
  static std::string unbalanced() {
    if (g_log.overflowed) return "the log overflowed";
    std::set<void const*> alive, held;
    for (int i = 0; i < g_log.size; ++i) {
      event const& e = g_log.events[i];
      std::ostringstream where;
      where << " at event " << i;
      switch (e.kind) {
        case ev::alloc:
          if (!held.insert(e.p).second) return "allocated twice" + where.str();
          break;
        case ev::release:
          if (held.erase(e.p) == 0) return "released what was not allocated" + where.str();
          break;
        case ev::constructed:
          if (!alive.insert(e.p).second) return "built over a live probe" + where.str();
          break;
        case ev::destroyed:
          if (alive.erase(e.p) == 0) return "destroyed a probe that was not alive" + where.str();
          break;
        case ev::invoked:
          if (alive.count(e.p) == 0) return "invoked a probe that was not alive" + where.str();
          break;
      }
    }
    if (!alive.empty()) return std::to_string(alive.size()) + " probe(s) never destroyed";
    if (!held.empty()) return std::to_string(held.size()) + " allocation(s) never released";
    return "";
  }
};

TEST(Callback, ReturnsTheFunctorsResultUnchanged) {
  int const results[] = {
      7, 0, -1, 200, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
  for (int const v : results) {
    callback0<int> const cb([v] { return v; });
    EXPECT_EQ(cb(), v);
  }
}

TEST(Callback, StateLivesInTheCallbacksOwnCopy) {
  struct counter {
    int n;
    int operator()() { return ++n; }
  };
  counter original{10};
  callback0<int> const cb(original);
  EXPECT_EQ(cb(), 11);
  EXPECT_EQ(cb(), 12);
  EXPECT_EQ(cb(), 13);
  EXPECT_EQ(original.n, 10);
  // A copy of the callback shares that one functor copy.
  callback0<int> const copy(cb);
  EXPECT_EQ(copy(), 14);
  EXPECT_EQ(cb(), 15);
}

TEST_F(CallbackHeap, BuildingTakesTwoAllocationsAndCallingNone) {
  std::optional<callback0<int> > cb;
  start();
  cb.emplace(probe());
  int const built = mark();
  int const result = (*cb)();
  int const called = mark();
  stop();

  std::vector<event> const allocs = of_kind(ev::alloc, 0, built);
  ASSERT_EQ(allocs.size(), 2u);
  EXPECT_TRUE(of_kind(ev::release, 0, built).empty());
  // The functor copy comes first, then its count block.
  void const* const stored = heap_probe();
  ASSERT_NE(stored, nullptr) << "no probe was built inside the first allocation";
  EXPECT_GE(allocs[1].size, sizeof(probe_block));

  EXPECT_EQ(result, 1);
  EXPECT_TRUE(of_kind(ev::alloc, built, called).empty());
  EXPECT_TRUE(of_kind(ev::release, built, called).empty());
  std::vector<event> const calls = of_kind(ev::invoked, built, called);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].p, stored);

  // The count block, as it stands right after the callback was built and called once.
  probe_block* const block = static_cast<probe_block*>(const_cast<void*>(allocs[1].p));
  EXPECT_EQ(block->use_count(), 1);
  EXPECT_EQ(block->weak_count(), 1);
  {
    callback0<int> const copy(*cb);
    EXPECT_EQ(block->use_count(), 2);
    EXPECT_EQ(block->weak_count(), 1);
  }
  EXPECT_EQ(block->use_count(), 1);
  EXPECT_EQ(block->weak_count(), 1);
  start();
  cb.reset();
  stop();
  EXPECT_EQ(unbalanced(), "");
}

TEST_F(CallbackHeap, TheLastOwnerDestroysTheFunctorThenItsStorageThenTheBlock) {
  std::optional<callback0<int> > cb;
  start();
  cb.emplace(probe());
  int const built = mark();
  cb.reset();
  stop();

  std::vector<event> const allocs = of_kind(ev::alloc, 0, built);
  ASSERT_EQ(allocs.size(), 2u);
  void const* const stored = heap_probe();
  ASSERT_NE(stored, nullptr);
  // Nothing but these three steps happens when the only owner goes.
  ASSERT_EQ(mark() - built, 3);
  event const* const teardown = g_log.events + built;
  EXPECT_TRUE(teardown[0].kind == ev::destroyed && teardown[0].p == stored);
  EXPECT_TRUE(teardown[1].kind == ev::release && teardown[1].p == allocs[0].p);
  EXPECT_TRUE(teardown[2].kind == ev::release && teardown[2].p == allocs[1].p);
  EXPECT_EQ(unbalanced(), "");
}

TEST_F(CallbackHeap, CopiesShareOneFunctorUntilTheLastOneGoes) {
  std::optional<callback0<int> > first;
  std::optional<callback0<int> > second;
  start();
  first.emplace(probe());
  int const built = mark();
  second.emplace(*first);
  int const copied = mark();
  (*second)();
  first.reset();
  int const first_gone = mark();
  second.reset();
  stop();

  void const* const stored = heap_probe();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(copied, built) << "copying a callback allocated or built something";
  EXPECT_EQ(count(ev::destroyed, stored), 1);
  EXPECT_TRUE(of_kind(ev::destroyed, copied, first_gone).empty())
      << "the functor went with the first of two owners";
  EXPECT_TRUE(of_kind(ev::release, copied, first_gone).empty());
  EXPECT_EQ(unbalanced(), "");
}

TEST_F(CallbackHeap, AThrowingFunctorsExceptionPassesUnchanged) {
  probe thrower;  // built before recording: the original is not in the log
  thrower.throws = true;
  int passed_unchanged = 0;
  start();
  {
    callback0<int> const cb(thrower);
    for (int i = 0; i < 2; ++i) {
      try {
        cb();
      } catch (std::exception const& e) {
        functor_error const* const original = dynamic_cast<functor_error const*>(&e);
        passed_unchanged += original != nullptr && original->id == 17 &&
                            std::string(e.what()) == "from the functor";
      }
    }
  }
  stop();
  EXPECT_EQ(passed_unchanged, 2);
  EXPECT_EQ(of_kind(ev::invoked).size(), 2u);
  void const* const stored = heap_probe();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(count(ev::destroyed, stored), 1);
  EXPECT_EQ(unbalanced(), "");
}

TEST_F(CallbackHeap, AFailureWhileBuildingLeaksNothingAndPassesUnchanged) {
  struct {
    char const* name;
    int fail_at;             // allocation that throws
    bool copy_throws;        // the functor's copy into its storage throws
    int attempts;            // allocations asked for
    bool stored_copy_built;  // the callback's own copy came to exist
  } const cases[] = {
      {"storage for the functor copy", 1, false, 1, false},
      {"copying the functor into its storage", 0, true, 1, false},
      {"the count block", 2, false, 2, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    g_log = heap_log();
    g_log.throw_on_heap_copy = c.copy_throws;
    int bad_alloc_attempt = 0;
    int copy_failure_code = 0;
    bool built = false;
    start(c.fail_at);
    try {
      callback0<int> const cb{probe()};
      built = true;
    } catch (std::bad_alloc const& e) {
      injected_bad_alloc const* const original = dynamic_cast<injected_bad_alloc const*>(&e);
      bad_alloc_attempt = original != nullptr ? original->attempt : -1;
    } catch (copy_failure const& e) {
      copy_failure_code = e.code;
    }
    stop();

    EXPECT_FALSE(built);
    EXPECT_EQ(bad_alloc_attempt, c.fail_at);
    EXPECT_EQ(copy_failure_code, c.copy_throws ? 31 : 0);
    EXPECT_EQ(g_log.attempts, c.attempts);
    void const* const stored = heap_probe();
    EXPECT_EQ(stored != nullptr, c.stored_copy_built);
    if (stored != nullptr) {
      EXPECT_EQ(count(ev::destroyed, stored), 1);
    }
    EXPECT_EQ(unbalanced(), "");
  }
}

// A block counts its owners and one weak reference that they hold together.
TEST(SharedCount, IsBornWithOneOwnerAndOneWeakReference) {
  quarv::detail::shared_count const first(new int(5));
  ASSERT_NE(first.block(), nullptr);
  EXPECT_EQ(first.block()->use_count(), 1);
  EXPECT_EQ(first.block()->weak_count(), 1);
  {
    quarv::detail::shared_count const second(first);
    EXPECT_EQ(second.block(), first.block());
    EXPECT_EQ(first.block()->use_count(), 2);
    EXPECT_EQ(first.block()->weak_count(), 1);
  }
  EXPECT_EQ(first.block()->use_count(), 1);
  EXPECT_EQ(first.block()->weak_count(), 1);

  quarv::shared_ptr<int> const p(new int(6));
  EXPECT_EQ(p.use_count(), 1);
  quarv::shared_ptr<int> const q(p);
  EXPECT_EQ(p.use_count(), 2);
  EXPECT_EQ(*q, 6);
}

TEST(SharedCount, HasNoDeleterOfAnyType) {
  struct widget {};
  quarv::detail::shared_count const owner(new widget);
  std::type_info const* const types[] = {
      &typeid(int),
      &typeid(void),
      &typeid(widget),
      &typeid(widget*),
      &typeid(void (*)(widget*)),
      &typeid(std::default_delete<widget>),
      &typeid(quarv::detail::sp_counted_impl_p<widget>),
  };
  for (std::type_info const* t : types) {
    SCOPED_TRACE(t->name());
    EXPECT_EQ(owner.block()->get_deleter(*t), nullptr);
  }
}

std::string g_trail;  // destructors that ran, in order

struct base_part {
  ~base_part() { g_trail += "~base "; }  // deliberately not virtual
};
struct derived_part : base_part {
  ~derived_part() { g_trail += "~derived "; }
  std::string payload = "owned by the derived part";  // leaks if ~derived_part is skipped
};

TEST(SharedPtr, DeletesThroughThePointerTypeItWasGiven) {
  g_trail.clear();
  {
    quarv::shared_ptr<base_part> const owner(new derived_part);
    { quarv::shared_ptr<base_part> const other(owner); }
    EXPECT_EQ(g_trail, "") << "deleted while an owner remained";
  }
  EXPECT_EQ(g_trail, "~derived ~base ");
}

TEST(ScopedPtr, CanBeNeitherCopiedNorAssigned) {
  static_assert(!std::is_copy_constructible<quarv::scoped_ptr<int> >::value, "copyable");
  static_assert(!std::is_copy_assignable<quarv::scoped_ptr<int> >::value, "assignable");
}

TEST_F(CallbackHeap, AnEmptyScopedPtrTestsFalseAndDestroysNothing) {
  bool tested_true = true;
  bool negated_false = true;
  start();
  {
    quarv::scoped_ptr<probe> const empty;
    quarv::scoped_ptr<probe> const from_null(nullptr);
    tested_true = empty || from_null;
    negated_false = !empty == false || !from_null == false;
  }
  stop();
  EXPECT_FALSE(tested_true);
  EXPECT_FALSE(negated_false);
  EXPECT_EQ(mark(), 0) << "something was built, destroyed or released";
}

TEST_F(CallbackHeap, AScopedPtrDeletesWhatItHoldsExactlyOnce) {
  start();
  probe* const raw = new probe;
  bool tested = false;
  probe* dereferenced = nullptr;
  {
    quarv::scoped_ptr<probe> const owner(raw);
    tested = owner ? true : false;
    dereferenced = &*owner;
  }
  stop();
  EXPECT_TRUE(tested);
  EXPECT_EQ(dereferenced, raw);
  EXPECT_EQ(count(ev::destroyed, raw), 1);
  EXPECT_EQ(count(ev::release, raw), 1);
  EXPECT_EQ(unbalanced(), "");
}

}  // namespace
