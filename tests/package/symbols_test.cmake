# SPDX-License-Identifier: MIT
# The shared libraries' interface: the names they export, their sonames and file versions, and
# veskal's dependency on the monitor.
#
# -D MONITOR=<built monitor library>  VESKAL=<built veskal library>  VERSION=<x.y.z>
#   LIBCXX=<true when built with libc++>  OBJDUMP=<the build's objdump, optional>
#   POINTER_SIZE=<4 or 8>
cmake_minimum_required(VERSION 3.25)
set(WORK "")  # reads the build tree only: nothing to clean up
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

# std::size_t as the demangler names it: unsigned int on 32-bit targets.
if(POINTER_SIZE EQUAL 4)
  set(size_t "unsigned int")
else()
  set(size_t "unsigned long")
endif()

# std::ostream likewise: libc++ keeps its names in an inline namespace.
if(LIBCXX)
  set(ostream "std::__1::basic_ostream<char, std::__1::char_traits<char> >")
else()
  set(ostream "std::ostream")
endif()

# std::chrono::nanoseconds: libc++ counts in a long long, libstdc++ in a 64-bit long where there is
# one; the ratio's arguments are intmax_t, a long where that has 64 bits.
if(POINTER_SIZE EQUAL 4 OR LIBCXX)
  set(ns_rep "long long")
else()
  set(ns_rep "long")
endif()
if(POINTER_SIZE EQUAL 4)
  set(ns_suffix "ll")
else()
  set(ns_suffix "l")
endif()
if(LIBCXX)
  set(nanoseconds "std::__1::chrono::duration<${ns_rep}, std::__1::ratio<1${ns_suffix}, 1000000000${ns_suffix}> >")
else()
  set(nanoseconds "std::chrono::duration<${ns_rep}, std::ratio<1${ns_suffix}, 1000000000${ns_suffix}> >")
endif()

# Exactly these, demangled; constructors and destructors appear once per ABI variant.
set(monitor_exports
  "quarv::detail::execution_monitor_access::active()"
  "quarv::detail::execution_monitor_access::catch_signals(quarv::unit_test::callback0<int> const&, bool, int)"
  "quarv::detail::execution_monitor_access::is_monitor_action(sigaction const&)"
  "quarv::detail::execution_monitor_access::monitor_action()"
  "quarv::detail::execution_monitor_access::report_error(quarv::execution_exception::error_code, quarv::unit_test::basic_cstring<char const>, quarv::unit_test::basic_cstring<char const>)"
  "quarv::detail::forked_child_untrapped::forked_child_untrapped(bool)"
  "quarv::detail::forked_child_untrapped::~forked_child_untrapped()"
  "quarv::detail::signal_handler::arm()"
  "quarv::detail::signal_handler::jump_buffer()"
  "quarv::detail::signal_handler::s_active_handler"
  "quarv::detail::signal_handler::signal_handler(bool, int)"
  "quarv::detail::signal_handler::~signal_handler()"
  "quarv::detail::set_process_end_hook(void (*)(int, char const*, ${size_t}, quarv::signal_record const*))"
  "quarv::detail::set_signal_capture(bool)"
  "quarv::detect_memory_leak(long)"
  "quarv::execution_monitor::execute(quarv::unit_test::callback0<int> const&, bool, int)"
  "quarv::execution_monitor::execute(quarv::unit_test::callback0<int> const&, bool, ${nanoseconds})"
  "quarv::execution_monitor::try_execute(quarv::unit_test::callback0<int> const&, bool, int)"
  "quarv::execution_monitor::try_execute(quarv::unit_test::callback0<int> const&, bool, ${nanoseconds})"
  "quarv::execution_monitor::runner_scope::runner_scope()"
  "quarv::execution_monitor::runner_scope::~runner_scope()"
  "quarv::last_signal_record()"
  "quarv::write_backtrace(char*, ${size_t}, quarv::signal_record const&, quarv::backtrace_frames)"
  "quarv::write_backtrace(${ostream}&, quarv::signal_record const&, quarv::backtrace_frames)"
  "typeinfo for quarv::detail::unix_signal_exception"
  "typeinfo for quarv::execution_aborted"
  "typeinfo for quarv::execution_exception"
  "typeinfo name for quarv::detail::unix_signal_exception"
  "typeinfo name for quarv::execution_aborted"
  "typeinfo name for quarv::execution_exception")
# With libc++, the monitor's catch clause for std::string needs one copy of its type information.
if(LIBCXX)
  set(libcxx_string "std::__1::basic_string<char, std::__1::char_traits<char>, std::__1::allocator<char> >")
  list(APPEND monitor_exports "typeinfo for ${libcxx_string}" "typeinfo name for ${libcxx_string}")
endif()
# main, and the type information of the exception that main catches.
set(veskal_exports
  "main"
  "typeinfo for quarv::execution_exception"
  "typeinfo name for quarv::execution_exception")

string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(failures "")
foreach(lib monitor veskal)
  if(lib STREQUAL "monitor")
    set(name libquarv_execution_monitor)
    set(file ${MONITOR})
  else()
    set(name libquarv_veskal)
    set(file ${VESKAL})
  endif()

  pkg_output(nm_out "nm -D --defined-only -C ${file}" nm -D --defined-only -C ${file})
  string(REGEX REPLACE "\n$" "" nm_out "${nm_out}")
  string(REPLACE "\n" ";" nm_lines "${nm_out}")
  set(exports "")
  foreach(line IN LISTS nm_lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" symbol "${line}")
    list(APPEND exports "${symbol}")
  endforeach()
  list(REMOVE_DUPLICATES exports)
  list(SORT exports)
  set(expected ${${lib}_exports})
  list(SORT expected)
  if(NOT exports STREQUAL expected)
    set(extra ${exports})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${exports})
    string(APPEND failures "${file} exports what it should not, or lacks what it should:\n")
    foreach(symbol IN LISTS extra)
      string(APPEND failures "  unexpected: ${symbol}\n")
    endforeach()
    foreach(symbol IN LISTS missing)
      string(APPEND failures "  missing: ${symbol}\n")
    endforeach()
  endif()

  get_filename_component(file_name ${file} NAME)
  pkg_dynamic(soname SONAME ${file})
  if(NOT file_name STREQUAL "${name}.so.${VERSION}" OR NOT soname STREQUAL "${name}.so.${major}")
    string(APPEND failures
      "${file}: file ${file_name}, SONAME [${soname}]; expected ${name}.so.${VERSION}, ${name}.so.${major}\n")
  endif()
endforeach()

pkg_dynamic(needed NEEDED ${VESKAL})
if(NOT "libquarv_execution_monitor.so.${major}" IN_LIST needed)
  string(APPEND failures "${VESKAL} does not need libquarv_execution_monitor.so.${major}: [${needed}]\n")
endif()
pkg_dynamic(runpath RUNPATH ${VESKAL})
if(NOT runpath MATCHES "^\\$ORIGIN(:|$)")
  string(APPEND failures "${VESKAL}: RUNPATH [${runpath}] does not start with $ORIGIN\n")
endif()

# The handler reads thread-local state: only the initial-exec model makes that a plain load. The
# general model calls __tls_get_addr, which may allocate on a thread's first access.
# The build's own objdump (a cross build's reads its processor's code), else the host's.
if(NOT OBJDUMP)
  find_program(OBJDUMP objdump)
endif()
if(NOT OBJDUMP)
  string(APPEND failures "no objdump to inspect the signal handler with (Debian: binutils)\n")
else()
  pkg_output(disassembly "objdump -d ${MONITOR}" ${OBJDUMP} -d --no-show-raw-insn ${MONITOR})
  string(REGEX MATCH "<execution_monitor_signal_handler>:\n[^\n]*(\n[^\n]+)*" handler
    "${disassembly}")
  if(NOT handler)
    string(APPEND failures "${MONITOR}: no execution_monitor_signal_handler to inspect\n")
  elseif(handler MATCHES "__tls_get_addr")
    string(APPEND failures "${MONITOR}: the signal handler calls __tls_get_addr\n")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
