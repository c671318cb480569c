// SPDX-License-Identifier: MIT
// The constant string view: equality by content, the signed character order, stream output and
// the pointer semantics of a view that owns nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include <quarv/test/utils/basic_cstring/basic_cstring.hpp>
#include <quarv/test/utils/basic_cstring/io.hpp>

namespace quarv_test {
// The begin() of an empty view built in another translation unit (basic_cstring_elsewhere.cpp).
char const* empty_view_begin_elsewhere(bool from_null_pointer);
}  // namespace quarv_test

namespace {

using quarv::unit_test::const_string;
typedef quarv::unit_test::ut_detail::bcs_char_traits_impl<char const> traits;

std::string text(const_string s) { return std::string(s.begin(), s.size()); }

// Places characters right in front of a page that cannot be read, so that reading one character
// too many crashes the test instead of passing by luck. A crash here means an operation read
// beyond the range it was given.
class GuardedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* const p =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<char*>(p);
    ASSERT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  void TearDown() override {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }

  // The first unreadable byte.
  char const* guard() const { return base_ + page_; }
  // n bytes copied so that the last of them is the final readable byte.
  char const* at_edge(char const* bytes, std::size_t n) {
    char* const dst = base_ + page_ - n;
    std::memcpy(dst, bytes, n);
    return dst;
  }

 private:
  std::size_t page_ = 0;
  char* base_ = nullptr;
};

TEST(ConstString, EmptyViewsSitOnTheOneSharedNul) {
  char const* const null_pointer = nullptr;
  struct {
    char const* name;
    const_string view;
  } const cases[] = {
      {"default", const_string()},
      {"from a null pointer", const_string(null_pointer)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.view.size(), 0u);
    EXPECT_EQ(c.view.begin(), const_string::null_str());
    EXPECT_EQ(c.view.end(), const_string::null_str());
    EXPECT_EQ(*c.view.begin(), '\0');
    EXPECT_TRUE(c.view == "");
    EXPECT_TRUE(c.view == const_string());
    EXPECT_TRUE(c.view != "no");
    EXPECT_FALSE(c.view == "no");
  }
  // One shared character for the whole program: empty views built in another translation unit
  // or on another thread sit on the same one.
  char const* on_another_thread = nullptr;
  std::thread([&] { on_another_thread = const_string().begin(); }).join();
  struct {
    char const* name;
    char const* begin;
  } const elsewhere[] = {
      {"default, another translation unit", quarv_test::empty_view_begin_elsewhere(false)},
      {"from a null pointer, another translation unit",
       quarv_test::empty_view_begin_elsewhere(true)},
      {"default, another thread", on_another_thread},
  };
  for (auto const& e : elsewhere) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.begin, const_string::null_str());
  }
}

TEST(ConstString, EqualsACharStringByContent) {
  static char const nope[] = "nope";
  static char const on[] = "on";
  static char const nul_inside[] = {'a', 'b', 'c', '\0', 'd'};
  char const* const null_pointer = nullptr;
  struct {
    char const* name;
    const_string view;
    char const* other;
    bool equal;
  } const cases[] = {
      {"same letters", const_string("no"), "no", true},
      {"longer view", const_string(nope), "no", false},
      {"longer string", const_string("no"), "nope", false},
      {"count cuts the view short", const_string(nope, 2), "no", true},
      {"same size, other letters", const_string(on), "no", false},
      {"one letter differs at the end", const_string("nope"), "nopf", false},
      {"empty view and empty string", const_string(), "", true},
      {"empty view and a null string", const_string(), null_pointer, true},
      {"a null string is empty", const_string("no"), null_pointer, false},
      // The string stops at its NUL; the view counted past it.
      {"view holds an embedded NUL", const_string(nul_inside, 5), nul_inside, false},
      {"view stops at the NUL too", const_string(nul_inside, 3), nul_inside, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.view == c.other, c.equal);
    EXPECT_EQ(c.view != c.other, !c.equal);
  }
}

TEST(ConstString, EqualsAnotherViewByContentWhateverItPointsAt) {
  static char const first[] = "message";
  static char const second[] = "message";
  static char const longer[] = "messages";
  static char const other[] = "massage";
  struct {
    char const* name;
    const_string a;
    const_string b;
    bool equal;
  } const cases[] = {
      {"same text, different storage", const_string(first), const_string(second), true},
      {"prefix of a longer text", const_string(longer, 7), const_string(first), true},
      {"different sizes", const_string(longer), const_string(first), false},
      {"same size, one letter differs", const_string(other), const_string(first), false},
      {"two empty views over different storage", const_string(first, 0), const_string(second, 0),
       true},
      {"empty over storage and the default view", const_string(first, 0), const_string(), true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST_F(GuardedPage, EqualityTellsSizesApartWithoutReadingACharacter) {
  // Three characters would be read from the guard page if the sizes were not compared first.
  const_string const unreadable(guard(), 3);
  EXPECT_FALSE(unreadable == "no");
  EXPECT_TRUE(unreadable != "no");
  EXPECT_FALSE(unreadable == const_string("four"));
  EXPECT_EQ(traits::compare(guard(), guard(), 0), 0);
}

TEST_F(GuardedPage, OperationsReadNoFurtherThanTheirRange) {
  char const* const no = at_edge("no", 2);
  EXPECT_TRUE(const_string(no, 2) == "no");
  EXPECT_EQ(traits::compare(no, "no", 2), 0);
  std::ostringstream os;
  os << const_string(no, 2);
  EXPECT_EQ(os.str(), "no");
  // A NUL-terminated string that ends at the edge: the scan stops at its terminator.
  char const* const terminated = at_edge("no", 3);
  EXPECT_EQ(const_string(terminated).size(), 2u);
  EXPECT_EQ(const_string(terminated).end(), guard() - 1);
}

TEST(BcsCharTraits, OrdersCharactersAsSignedBytes) {
  struct {
    unsigned char c1;
    unsigned char c2;
    bool less;
  } const cases[] = {
      {0xE9, 'a', true},  {'a', 0xE9, false}, {'a', 'b', true},   {'b', 'a', false},
      {'a', 'a', false},  {0x80, 0x00, true}, {0xFF, 0x7F, true}, {0x00, 0xFF, false},
      {0x80, 0xFF, true}, {0x00, 0x7F, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << int(c.c1) << " < 0x" << int(c.c2));
    EXPECT_EQ(traits::lt(static_cast<char>(c.c1), static_cast<char>(c.c2)), c.less);
  }
}

TEST(BcsCharTraits, CompareGivesMinusOneZeroOrOneOverTheFirstNCharacters) {
  struct {
    char const* name;
    char const* s1;
    char const* s2;
    std::size_t n;
    int result;
  } const cases[] = {
      {"a before b", "a", "b", 1, -1},
      {"b after a", "b", "a", 1, 1},
      {"far apart still gives -1", "a", "z", 1, -1},
      {"far apart still gives 1", "z", "a", 1, 1},
      {"0xE9 before a", "\xE9", "a", 1, -1},
      {"a after 0xE9", "a", "\xE9", 1, 1},
      {"difference in the last place", "abc", "abd", 3, -1},
      {"difference beyond n is not seen", "abc", "abd", 2, 0},
      {"a NUL compares like any character", "a\0b", "a\0c", 3, -1},
      {"equal runs", "same", "same", 4, 0},
      {"n is 0", "x", "y", 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(traits::compare(c.s1, c.s2, c.n), c.result);
  }
}

TEST(ConstString, EmbeddedNulIsPartOfACountedView) {
  static char const bytes[] = {'a', '\0', 'b'};
  const_string const counted(bytes, 3);
  EXPECT_EQ(counted.size(), 3u);
  EXPECT_EQ(const_string(bytes).size(), 1u);
  EXPECT_FALSE(counted == const_string(bytes));
  EXPECT_FALSE(counted == bytes);
  std::ostringstream os;
  os << counted;
  EXPECT_EQ(os.str(), std::string(bytes, 3));
}

TEST(ConstStringOutput, WritesTheViewAsOneFormattedInsertion) {
  static char const bytes[] = {'a', '\0', 'b'};
  struct {
    char const* name;
    const_string view;
    int width;
    char fill;
    bool left;
    std::string expected;
  } const cases[] = {
      {"plain", const_string("no"), 0, ' ', false, "no"},
      {"width 5 pads on the left", const_string("no"), 5, ' ', false, "   no"},
      {"fill character", const_string("no"), 5, '*', false, "***no"},
      {"left adjustment pads on the right", const_string("no"), 5, ' ', true, "no   "},
      {"narrow width does not cut", const_string("no"), 1, ' ', false, "no"},
      {"empty view writes nothing", const_string(), 0, ' ', false, ""},
      {"empty view still fills the width", const_string(), 3, '.', false, "..."},
      {"embedded NUL is written", const_string(bytes, 3), 0, ' ', false, std::string(bytes, 3)},
      {"embedded NUL counts towards the width", const_string(bytes, 3), 4, '-', false,
       "-" + std::string(bytes, 3)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream os;
    os.width(c.width);
    os.fill(c.fill);
    if (c.left) os << std::left;
    std::ostream& returned = os << c.view;
    EXPECT_EQ(&returned, &os);
    EXPECT_EQ(os.str(), c.expected);
    EXPECT_EQ(os.width(), 0);
    EXPECT_TRUE(os.good());
  }
}

TEST(ConstStringOutput, WidthAppliesToOneViewOnly) {
  std::ostringstream os;
  os << std::setw(5) << const_string("no") << const_string("no");
  EXPECT_EQ(os.str(), "   nono");
}

TEST(ConstStringOutput, AFailingStreamKeepsTheFailureAndIsReturned) {
  std::ostream broken(nullptr);  // no buffer: every insertion fails
  std::ostream& returned = broken << const_string("no");
  EXPECT_EQ(&returned, &broken);
  EXPECT_TRUE(broken.bad());
}

template <typename Stream, typename = void>
struct can_write_view : std::false_type {};
template <typename Stream>
struct can_write_view<Stream,
                      decltype(void(std::declval<Stream&>() << quarv::unit_test::const_string()))>
    : std::true_type {};

// A wide stream would take the view's bytes for wide characters and write garbage.
static_assert(can_write_view<std::ostringstream>::value, "narrow streams take a view");
static_assert(!can_write_view<std::wostringstream>::value, "wide streams must not");

TEST(ConstString, AssignmentCopiesBothPointersAndNoCharacters) {
  char buffer[] = "abcdef";
  const_string target("unrelated");
  const_string const source(buffer + 1, 3);
  target = source;
  EXPECT_EQ(target.begin(), source.begin());
  EXPECT_EQ(target.end(), source.end());
  // Both views still look at the buffer, not at a copy of it.
  buffer[1] = 'X';
  EXPECT_EQ(text(target), "Xcd");
  EXPECT_EQ(text(source), "Xcd");
}

// A copy needs saying so, because it allocates; a standard view of the same range does not.
static_assert(std::is_constructible<std::string, const_string>::value, "");
static_assert(!std::is_convertible<const_string, std::string>::value, "");
static_assert(std::is_convertible<const_string, std::string_view>::value, "");

TEST(ConstString, ConvertsToAStringCopyAndToAStandardViewOfTheSameRange) {
  char buffer[] = {'a', '\0', 'b', 'c'};
  struct {
    char const* name;
    const_string view;
    std::string expected;
  } const cases[] = {
      {"empty", const_string(), std::string()},
      {"terminated", const_string("no"), std::string("no")},
      {"embedded NUL", const_string(buffer, 3), std::string(buffer, 3)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const copy(c.view);
    EXPECT_EQ(copy, c.expected);
    std::string_view const standard = c.view;
    EXPECT_EQ(standard.data(), c.view.begin());
    EXPECT_EQ(standard.size(), c.view.size());
  }
  // The copy keeps the characters it had; the standard view follows the buffer like the view.
  const_string const view(buffer, 4);
  std::string const copy(view);
  std::string_view const standard = view;
  buffer[0] = 'X';
  EXPECT_EQ(copy, std::string("a\0bc", 4));
  EXPECT_EQ(standard, std::string_view("X\0bc", 4));
}

}  // namespace
