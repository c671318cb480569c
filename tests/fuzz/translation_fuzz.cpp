// SPDX-License-Identifier: MIT
// Fuzzes the translation of exceptions into reports: every kind the monitor knows (C strings,
// std::string, each standard class, unknown types, its own execution_exception) thrown with an
// arbitrary payload through execute(), checking the report's code, prefix, cut and bound.
//
// Input: byte 0 picks the kind, byte 1 holds flags, the rest is the payload (any bytes, NULs
// included).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <quarv/test/execution_monitor.hpp>

namespace {

using quarv::execution_exception;

std::size_t const longest_message = 511;

[[noreturn]] void fail(char const* what, std::string const& got, std::string const& want) {
  std::fprintf(stderr, "%s\n  got  (%zu): '%s'\n  want (%zu): '%s'\n", what, got.size(),
               got.c_str(), want.size(), want.c_str());
  std::abort();
}

template <class Base>
Base make_base() {
  if constexpr (std::is_default_constructible<Base>::value)
    return Base();
  else
    return Base("base text that what() hides");
}

// A standard class whose what() gives the payload, so every class can carry one.
template <class Base>
struct with_text : Base {
  explicit with_text(std::string const& t) : Base(make_base<Base>()), text(t) {}
  char const* what() const noexcept override { return text.c_str(); }
  std::string text;
};

// Classes the table does not list by name, to be reported under their nearest listed base.
struct own_runtime_error : std::runtime_error {
  explicit own_runtime_error(std::string const& t) : std::runtime_error(t) {}
};
struct own_out_of_range : std::out_of_range {
  explicit own_out_of_range(std::string const& t) : std::out_of_range(t) {}
};
struct unknown_thing {
  std::string text;
};

struct kind {
  char const* prefix;  // the whole message when keeps_payload is false
  bool keeps_payload;
  void (*raise)(std::string const& payload);
};

kind const kinds[] = {
    {"C string: ", true, [](std::string const& p) { throw p.c_str(); }},
    {"C string: ", true,
     [](std::string const& p) {
       static std::string mutable_copy;
       mutable_copy = p;
       throw &mutable_copy[0];  // a char*, taken by the char const* handler
     }},
    {"std::string: ", true, [](std::string const& p) { throw p; }},
    {"std::bad_alloc: ", true, [](std::string const& p) { throw with_text<std::bad_alloc>(p); }},
    {"std::bad_cast: ", true, [](std::string const& p) { throw with_text<std::bad_cast>(p); }},
    {"std::bad_typeid: ", true, [](std::string const& p) { throw with_text<std::bad_typeid>(p); }},
    {"std::bad_exception: ", true,
     [](std::string const& p) { throw with_text<std::bad_exception>(p); }},
    {"std::domain_error: ", true, [](std::string const& p) { throw std::domain_error(p); }},
    {"std::invalid_argument: ", true, [](std::string const& p) { throw std::invalid_argument(p); }},
    {"std::length_error: ", true, [](std::string const& p) { throw std::length_error(p); }},
    {"std::out_of_range: ", true, [](std::string const& p) { throw std::out_of_range(p); }},
    {"std::range_error: ", true, [](std::string const& p) { throw std::range_error(p); }},
    {"std::overflow_error: ", true, [](std::string const& p) { throw std::overflow_error(p); }},
    {"std::underflow_error: ", true, [](std::string const& p) { throw std::underflow_error(p); }},
    {"std::logic_error: ", true, [](std::string const& p) { throw std::logic_error(p); }},
    {"std::runtime_error: ", true, [](std::string const& p) { throw std::runtime_error(p); }},
    {"std::exception: ", true, [](std::string const& p) { throw with_text<std::exception>(p); }},
    {"std::domain_error: ", true,
     [](std::string const& p) { throw with_text<std::domain_error>(p); }},
    {"std::logic_error: ", true,
     [](std::string const& p) { throw with_text<std::logic_error>(p); }},
    {"std::runtime_error: ", true, [](std::string const& p) { throw own_runtime_error(p); }},
    {"std::out_of_range: ", true, [](std::string const& p) { throw own_out_of_range(p); }},
    {"unknown type", false, [](std::string const& p) { throw unknown_thing{p}; }},
    {"unknown type", false, [](std::string const& p) { throw static_cast<int>(p.size()); }},
};
std::size_t const kind_count = sizeof kinds / sizeof kinds[0];

// The message a report must carry: the prefix, then the payload up to its first NUL, the whole
// cut to the bound.
std::string expected_message(kind const& k, std::string const& payload) {
  std::string m = k.prefix;
  if (k.keeps_payload) m += payload.substr(0, payload.find('\0'));
  if (m.size() > longest_message) m.resize(longest_message);
  return m;
}

std::string text_of(execution_exception const& e) {
  return std::string(e.what().begin(), e.what().size());
}

void check_report(execution_exception const& e, std::string const& want) {
  std::string const got = text_of(e);
  if (e.code() != execution_exception::cpp_exception_error) fail("wrong code", got, want);
  if (got.size() > longest_message) fail("message over the bound", got, want);
  if (got.compare(0, std::string::npos, want) != 0) fail("wrong message", got, want);
  if (*e.what().end() != '\0') fail("message not NUL-terminated in its buffer", got, want);
}

// Runs f under a monitor; returns true and the report if execute() threw one.
template <class F>
bool run(F f, bool catch_system_errors, execution_exception* report, int* result) {
  quarv::execution_monitor monitor;
  try {
    *result = monitor.execute(quarv::unit_test::callback0<int>(f), catch_system_errors, 0);
    return false;
  } catch (execution_exception const& e) {
    *report = e;
    return true;
  }
}

void one_input(std::uint8_t selector, std::uint8_t flags, std::string const& payload) {
  bool const catching = (flags & 1) != 0;
  execution_exception report(execution_exception::no_error, "");
  int result = -1;
  std::size_t const special = selector % (kind_count + 4);

  if (special < kind_count) {
    kind const& k = kinds[special];
    std::string const want = expected_message(k, payload);
    if ((flags & 2) != 0) {
      // The report of an inner execute() passes through an outer one unchanged.
      bool const threw = run(
          [&] {
            execution_exception inner(execution_exception::no_error, "");
            int r = 0;
            if (!run(
                    [&]() -> int {
                      k.raise(payload);
                      return 0;
                    },
                    catching, &inner, &r))
              fail("inner call returned", std::to_string(r), want);
            throw inner;
            return 0;
          },
          catching, &report, &result);
      if (!threw) fail("outer call returned", std::to_string(result), want);
    } else if (!run(
                   [&]() -> int {
                     k.raise(payload);
                     return 0;
                   },
                   catching, &report, &result)) {
      fail("call returned instead of reporting", std::to_string(result), want);
    }
    check_report(report, want);
    return;
  }

  switch (special - kind_count) {
    case 0: {  // the program's own execution_exception: the same code and view come back
      auto const code = static_cast<execution_exception::error_code>(flags);
      quarv::unit_test::const_string const view(payload.data(), payload.size());
      if (!run([&]() -> int { throw execution_exception(code, view); }, catching, &report, &result))
        fail("own exception was swallowed", std::to_string(result), payload);
      if (report.code() != code || report.what().begin() != view.begin() ||
          report.what().size() != view.size())
        fail("own exception was changed", text_of(report), payload);
      return;
    }
    case 1: {  // a run ended early counts as 0
      if (run([]() -> int { throw quarv::execution_aborted(); }, catching, &report, &result))
        fail("execution_aborted was reported", text_of(report), "");
      if (result != 0) fail("execution_aborted gave", std::to_string(result), "0");
      return;
    }
    case 2: {  // a value comes back as it is
      int const value = static_cast<int>(payload.size()) * (flags & 4 ? -1 : 1);
      if (run([value] { return value; }, catching, &report, &result))
        fail("a returned value was reported", text_of(report), std::to_string(value));
      if (result != value) fail("returned", std::to_string(result), std::to_string(value));
      return;
    }
    default: {  // a standard exception without a payload: its message is the library's own text
      if (!run([]() -> int { throw std::bad_alloc(); }, catching, &report, &result))
        fail("bad_alloc returned", std::to_string(result), "");
      std::string const want = std::string("std::bad_alloc: ") + std::bad_alloc().what();
      check_report(report, want);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 2) return 0;
  std::string const payload(reinterpret_cast<char const*>(data) + 2, size - 2);
  one_input(data[0], data[1], payload);
  return 0;
}
