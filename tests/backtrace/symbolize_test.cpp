// SPDX-License-Identifier: MIT
// The symbolizer on records filled in ordinary code, the way the trap fills them: the instruction
// first, then the thread's return addresses. Built twice: against the monitor library (with libdw
// when the build found it) and with the dladdr fallback compiled in (QUARV_TEST_FALLBACK).
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unwind.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarv/test/backtrace.hpp>
#include <quarv/test/signal_record.hpp>
#if !defined(QUARV_TEST_FALLBACK)
#include <quarv/test/execution_monitor.hpp>
#endif

// Outside any unnamed namespace, so the names below are the ones a reader expects to see.
namespace backtrace_test {

struct unwind_state {
  quarv::signal_record* record;
  int skip;  // frames of the filler itself
};

_Unwind_Reason_Code collect(_Unwind_Context* context, void* arg) {
  unwind_state& state = *static_cast<unwind_state*>(arg);
  if (state.skip > 0) {
    --state.skip;
    return _URC_NO_REASON;
  }
  quarv::signal_record& r = *state.record;
  std::uintptr_t const ip = _Unwind_GetIP(context);
  if (ip == 0 || r.frame_count == quarv::signal_record::max_frames) return _URC_END_OF_STACK;
  r.frames[r.frame_count++] = reinterpret_cast<void const*>(ip);
  return _URC_NO_REASON;
}

// instruction as frames[0], then the return addresses from the caller of this function outwards.
__attribute__((noinline)) void fill_record(quarv::signal_record& r, void const* instruction) {
  std::memset(&r, 0, sizeof r);
  r.signal = SIGSEGV;
  r.frames[0] = instruction;
  r.frame_count = 1;
  unwind_state state = {&r, 1};
  _Unwind_Backtrace(collect, &state);
  asm volatile("");  // no tail call: this frame is the one skipped
}

template <class F>
void const* address_of(F* f) {
  void const* p;
  std::memcpy(&p, &f, sizeof p);
  return p;
}

// The "faulting" instruction is this function's first one, which the line table gives the line of
// its opening: keep the signature and the brace on the line after spot_line.
int const spot_line = __LINE__ + 1;
__attribute__((noinline)) int spot_where_it_faulted(int x) { return x * 3 + 1; }

int inner_line = 0;
int outer_line = 0;

__attribute__((noinline)) void inner_caller(quarv::signal_record& r) {
  inner_line = (fill_record(r, address_of(&spot_where_it_faulted)), __LINE__);  // the call's line
}

__attribute__((noinline)) void outer_caller(quarv::signal_record& r) {
  outer_line = (inner_caller(r), __LINE__);
}

int inlined_line = 0;
int inlining_line = 0;

__attribute__((always_inline)) inline void inlined_filler(quarv::signal_record& r) {
  inlined_line = (fill_record(r, address_of(&spot_where_it_faulted)), __LINE__);
}

__attribute__((noinline)) void inlining_caller(quarv::signal_record& r) {
  inlining_line = (inlined_filler(r), __LINE__);
}

// Called back by the C library, so that a frame of a shared library lies between two of ours.
// pthread_once: a callback that no sanitizer intercepts on its way.
quarv::signal_record* g_once_record = nullptr;
__attribute__((noinline)) void record_once() {
  fill_record(*g_once_record, address_of(&spot_where_it_faulted));
  asm volatile("");  // a call, not a jump: this frame must stay
}

}  // namespace backtrace_test

namespace {

using backtrace_test::fill_record;
using quarv::signal_record;

std::string backtrace_of(signal_record const& r) {
  std::ostringstream os;
  quarv::write_backtrace(os, r);
  return os.str();
}

std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream is(text);
  for (std::string line; std::getline(is, line);) lines.push_back(line);
  return lines;
}

std::string hex(std::uintptr_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(v));
  return text;
}

std::string base_name(std::string const& path) {
  return path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
}

// The module+offset a frame shows without line information: the object's name and the address
// less its load base, which is the load bias for a PIE program and a shared library.
std::string module_and_offset(void const* address, bool return_address) {
  Dl_info info;
  char const* lookup = static_cast<char const*>(address) - (return_address ? 1 : 0);
  if (dladdr(lookup, &info) == 0) return "(unmapped)";
  std::string name = info.dli_fname ? info.dli_fname : "";
  return base_name(name) + "+" +
         hex(reinterpret_cast<std::uintptr_t>(address) -
             reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

bool ends_with(std::string const& s, std::string const& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string const this_file = base_name(__FILE__);

struct frame_case {
  char const* function;
  int const* line;
};

TEST(symbolized_backtrace, names_the_program_frames_innermost_first) {
  signal_record r;
  backtrace_test::outer_caller(r);
  ASSERT_GE(r.frame_count, 3);

  frame_case const cases[] = {
      {"backtrace_test::spot_where_it_faulted(int)", &backtrace_test::spot_line},
      {"backtrace_test::inner_caller(quarv::signal_record&)", &backtrace_test::inner_line},
      {"backtrace_test::outer_caller(quarv::signal_record&)", &backtrace_test::outer_line},
  };
  std::vector<std::string> const lines = lines_of(backtrace_of(r));
  ASSERT_EQ(static_cast<std::size_t>(r.frame_count), lines.size()) << backtrace_of(r);
  for (int i = 0; i < 3; ++i) {
    std::string const head = "#" + std::to_string(i) + " " + cases[i].function;
#if defined(QUARV_TEST_FALLBACK)
    // dladdr finds the program's names only because this test exports them; no lines.
    std::string const expected = head + " in " + module_and_offset(r.frames[i], i > 0);
    EXPECT_EQ(expected, lines[i]);
#else
    std::string const where = this_file + ":" + std::to_string(*cases[i].line);
    EXPECT_EQ(0u, lines[i].rfind(head + " at ", 0)) << lines[i];
    EXPECT_TRUE(ends_with(lines[i], "/" + where)) << lines[i];
#endif
  }
}

TEST(symbolized_backtrace, names_frames_in_shared_libraries) {
  signal_record r;
  pthread_once_t once = PTHREAD_ONCE_INIT;
  backtrace_test::g_once_record = &r;
  ASSERT_EQ(0, pthread_once(&once, backtrace_test::record_once));
  ASSERT_GE(r.frame_count, 3);

  std::vector<std::string> const lines = lines_of(backtrace_of(r));
  EXPECT_EQ(0u, lines[1].rfind("#1 backtrace_test::record_once() ", 0)) << lines[1];
  // The C library calls the function from a function of its own that it does not export: that
  // frame is named, with a line, only when the C library's debug information is installed, and
  // shows its module and offset otherwise.
  std::string const where = module_and_offset(r.frames[2], true);
  EXPECT_EQ(0u, where.rfind("libc", 0)) << where;
#if defined(QUARV_TEST_FALLBACK)
  EXPECT_TRUE(ends_with(lines[2], " in " + where)) << lines[2];
#else
  bool const with_line = std::regex_match(lines[2], std::regex("#2 [^?].* at .+:[0-9]+"));
  bool const with_module = ends_with(lines[2], " in " + where);
  EXPECT_TRUE(with_line || with_module) << lines[2];
#endif
}

#if !defined(QUARV_TEST_FALLBACK)
// One return address inside a function inlined into another is two frames, each with its line.
TEST(symbolized_backtrace, shows_inlined_calls_as_frames_of_their_own) {
  signal_record r;
  backtrace_test::inlining_caller(r);
  std::vector<std::string> const lines = lines_of(backtrace_of(r));
  ASSERT_GE(lines.size(), 3u);
  frame_case const cases[] = {
      {"backtrace_test::inlined_filler(quarv::signal_record&)", &backtrace_test::inlined_line},
      {"backtrace_test::inlining_caller(quarv::signal_record&)", &backtrace_test::inlining_line},
  };
  for (int i = 0; i < 2; ++i) {
    std::string const head = "#" + std::to_string(i + 1) + " " + cases[i].function + " at ";
    std::string const where = "/" + this_file + ":" + std::to_string(*cases[i].line);
    EXPECT_EQ(0u, lines[i + 1].rfind(head, 0)) << lines[i + 1];
    EXPECT_TRUE(ends_with(lines[i + 1], where)) << lines[i + 1] << " should end " << where;
  }
}

// Frames inside the monitor library itself, a shared library built with debug information.
TEST(symbolized_backtrace, names_frames_in_the_monitor_library) {
  struct record_in_callback {
    signal_record* r;
    int operator()() {
      fill_record(*r, backtrace_test::address_of(&backtrace_test::spot_where_it_faulted));
      return 0;
    }
  };
  signal_record r;
  quarv::execution_monitor monitor;
  monitor.execute(quarv::unit_test::callback0<int>(record_in_callback{&r}));

  std::ostringstream every;
  quarv::write_backtrace(every, r, quarv::backtrace_frames::every);
  std::string const text = every.str();
  std::regex const library_frame(
      "\n#[0-9]+ quarv::execution_monitor::[a-z_]+\\(quarv::unit_test::callback0<int> const&, "
      "bool, [^\n]*\\) at [^\n]*/quarv/test/impl/[a-z_]+\\.ipp:[0-9]+\n");
  EXPECT_TRUE(std::regex_search(text, library_frame)) << text;
  // By default they are folded into one line.
  std::string const folded = backtrace_of(r);
  EXPECT_TRUE(std::regex_search(folded, std::regex("\n#[0-9]+-#[0-9]+ \\[[0-9]+ frames of the "
                                                   "execution monitor\\]\n")))
      << folded;
  EXPECT_EQ(std::string::npos, folded.find("quarv::execution_monitor::")) << folded;
}
#endif

// Records the symbolizer must survive as they are, with what it makes of them.
struct record_case {
  char const* name;
  int frame_count;
  std::uintptr_t first;  // frames[i] = first + i
  std::string expected;  // the whole text; for a full record, its last line
};

TEST(symbolized_backtrace, copes_with_any_record) {
  std::string last_of_full = "#63 ?? at 0x4f\n";
  record_case const cases[] = {
      {"no frames", 0, 0x10, ""},
      {"a negative count", -5, 0x10, ""},
      {"an unmapped address", 1, 0x10, "#0 ?? at 0x10\n"},
      {"a null instruction, as after a call through a null pointer", 1, 0, "#0 ?? at 0x0\n"},
      {"a count past the array", signal_record::max_frames + 9, 0x10, last_of_full},
  };
  for (record_case const& c : cases) {
    signal_record r;
    std::memset(&r, 0, sizeof r);
    r.frame_count = c.frame_count;
    for (int i = 0; i < signal_record::max_frames; ++i)
      r.frames[i] = reinterpret_cast<void const*>(c.first + static_cast<std::uintptr_t>(i));
    std::string const text = backtrace_of(r);
    if (c.frame_count > signal_record::max_frames) {
      std::vector<std::string> const lines = lines_of(text);
      ASSERT_EQ(static_cast<std::size_t>(signal_record::max_frames), lines.size()) << c.name;
      EXPECT_EQ(c.expected, lines.back() + "\n") << c.name;
    } else {
      EXPECT_EQ(c.expected, text) << c.name;
    }
  }
}

TEST(symbolized_backtrace, fills_a_buffer_like_snprintf) {
  signal_record r;
  backtrace_test::outer_caller(r);
  std::string const text = backtrace_of(r);
  ASSERT_GT(text.size(), 20u);

  struct buffer_case {
    std::size_t size;
    std::string expected;
  };
  buffer_case const cases[] = {
      {text.size() + 1, text},
      {text.size() + 100, text},
      {text.size(), text.substr(0, text.size() - 1)},
      {11, text.substr(0, 10)},
      {1, ""},
  };
  for (buffer_case const& c : cases) {
    std::vector<char> buffer(c.size + 8, '*');
    EXPECT_EQ(text.size(), quarv::write_backtrace(buffer.data(), c.size, r)) << c.size;
    EXPECT_EQ(c.expected, std::string(buffer.data())) << c.size;
    EXPECT_EQ('*', buffer[c.size]) << "wrote past the size " << c.size;
  }
  char untouched = '*';
  EXPECT_EQ(text.size(), quarv::write_backtrace(&untouched, 0, r));
  EXPECT_EQ('*', untouched);
}

}  // namespace
