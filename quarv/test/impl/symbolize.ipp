// SPDX-License-Identifier: MIT
// Symbolizes the addresses of a signal record after the fact: which loaded object holds each one
// and at what offset (from the loader's own list), the function (from libdw, which reads the
// symbol tables and DWARF, or else from dladdr) and the source file and line (from DWARF only).
// Compiled into the monitor library; runs on request, long after the handler has jumped.
//
// Nothing here runs in the handler: all of it allocates, and libdw reads files.
#ifndef QUARV_TEST_IMPL_SYMBOLIZE_IPP
#define QUARV_TEST_IMPL_SYMBOLIZE_IPP

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#if defined(QUARV_HAVE_LIBDW)
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#endif

#include <quarv/test/backtrace.hpp>
#include <quarv/test/signal_record.hpp>

namespace quarv {
namespace detail {
namespace {

// What is known of one address; empty strings and a zero line where nothing is.
struct frame_description {
  std::string function;       // demangled
  std::string file;           // as the debug information names it
  int line = 0;               // 1-based
  std::string module;         // path of the loaded object that holds the address
  std::uintptr_t offset = 0;  // from that object's load address, as its own tools count
};

// The symbol's name as the source spells it, without the version the dynamic symbol carries
// ("__libc_start_main@@GLIBC_2.34").
// Not async-signal-safe.
std::string demangled(char const* name) {
  if (name == nullptr || *name == '\0') return std::string();
  std::string const symbol(name, std::strcspn(name, "@"));
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : symbol;
}

// The loaded object whose segments hold the address, and its load bias: the offset printed is an
// address in the object's own numbering, which is what addr2line and objdump take.
struct module_search {
  std::uintptr_t address;
  bool found;
  std::string name;
  std::uintptr_t bias;
};

// Not async-signal-safe.
int find_module(dl_phdr_info* info, std::size_t, void* data) {
  module_search& search = *static_cast<module_search*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    ElfW(Phdr) const& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    std::uintptr_t const start = info->dlpi_addr + segment.p_vaddr;
    if (search.address - start < segment.p_memsz) {
      search.found = true;
      search.name = info->dlpi_name ? info->dlpi_name : "";
      search.bias = info->dlpi_addr;
      return 1;
    }
  }
  return 0;
}

// The loader names the main program "": ask the kernel which file it is.
// Not async-signal-safe.
std::string main_program_path() {
  char path[4096];
  ssize_t const n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

class symbolizer {
 public:
  symbolizer();
  ~symbolizer();
  symbolizer(symbolizer const&) = delete;
  symbolizer& operator=(symbolizer const&) = delete;

  // The frames at one address, innermost first: the functions inlined there, if the debug
  // information tells, then the function the code belongs to. A return address is looked up one
  // byte back, inside the call it returns from: a call that never returns may be the last
  // instruction of its function.
  std::vector<frame_description> describe(void const* address, bool return_address) const;

 private:
#if defined(QUARV_HAVE_LIBDW)
  Dwfl* m_dwfl;
#endif
};

#if defined(QUARV_HAVE_LIBDW)

char* g_debuginfo_path = nullptr;  // libdw's default places: beside the file, /usr/lib/debug
Dwfl_Callbacks const g_callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                    &g_debuginfo_path};

// One session a backtrace: the modules are read from /proc at that moment, so libraries loaded
// since the fault, or since an earlier backtrace, are found too.
// Not async-signal-safe.
symbolizer::symbolizer() : m_dwfl(dwfl_begin(&g_callbacks)) {
  if (m_dwfl == nullptr) return;
  dwfl_report_begin(m_dwfl);
  bool const reported = dwfl_linux_proc_report(m_dwfl, getpid()) == 0;
  dwfl_report_end(m_dwfl, nullptr, nullptr);
  if (!reported) {
    dwfl_end(m_dwfl);
    m_dwfl = nullptr;
  }
}

// Not async-signal-safe.
symbolizer::~symbolizer() {
  if (m_dwfl != nullptr) dwfl_end(m_dwfl);
}

#else

// Not async-signal-safe.
symbolizer::symbolizer() {}
// Not async-signal-safe.
symbolizer::~symbolizer() {}

#endif

#if defined(QUARV_HAVE_LIBDW)

// The DIE that declares a function: an inlined call points at its abstract origin, a member
// defined out of its class at its declaration inside it.
// Not async-signal-safe.
Dwarf_Die declaration_of(Dwarf_Die* die) {
  Dwarf_Die current = *die;
  for (int hops = 0; hops < 4; ++hops) {
    Dwarf_Attribute attr;
    Dwarf_Die next;
    Dwarf_Attribute* ref = dwarf_attr(&current, DW_AT_abstract_origin, &attr);
    if (ref == nullptr) ref = dwarf_attr(&current, DW_AT_specification, &attr);
    if (ref == nullptr || dwarf_formref_die(ref, &next) == nullptr) break;
    current = next;
  }
  return current;
}

std::string function_name(Dwarf_Die* die);

// A function's name from its DIE: the linkage name demangled, which carries the scope and the
// parameters as the symbol table would; else (a C function, or a member of a class with internal
// linkage, which gets none) the plain name behind the names of the scopes that enclose it.
// Not async-signal-safe.
std::string function_name(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  char const* linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attr));
  if (linkage == nullptr)
    linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr));
  if (linkage != nullptr) return demangled(linkage);
  char const* plain = dwarf_diename(die);
  if (plain == nullptr) return std::string();

  std::string name = plain;
  Dwarf_Die declaration = declaration_of(die);
  Dwarf_Die* scopes = nullptr;
  int const n = dwarf_getscopes_die(&declaration, &scopes);
  for (int i = 1; i < n; ++i) {  // scopes[0] is the function itself
    int const tag = dwarf_tag(&scopes[i]);
    char const* scope = dwarf_diename(&scopes[i]);
    if (tag == DW_TAG_namespace) {
      name = (scope != nullptr ? std::string(scope) : "(anonymous namespace)") + "::" + name;
    } else if (tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
               tag == DW_TAG_union_type) {
      // A class without a name that has member functions is, in practice, a lambda's.
      name = (scope != nullptr ? std::string(scope) : "{lambda}") + "::" + name;
    } else if (tag == DW_TAG_subprogram) {
      name = function_name(&scopes[i]) + "::" + name;  // a class local to a function
      break;
    } else if (tag == DW_TAG_compile_unit) {
      break;
    }
  }
  std::free(scopes);
  return name;
}

// Where an inlined call was made: its call file and line, as the inlining function sees them.
// Not async-signal-safe.
void call_site(Dwarf_Die* cu, Dwarf_Die* inlined, frame_description& caller) {
  Dwarf_Attribute attr;
  Dwarf_Word file = 0;
  Dwarf_Word line = 0;
  Dwarf_Files* files = nullptr;
  std::size_t count = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attr), &file) != 0 ||
      dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attr), &line) != 0 || line == 0 ||
      dwarf_getsrcfiles(cu, &files, &count) != 0 || file >= count)
    return;
  if (char const* name = dwarf_filesrc(files, file, nullptr, nullptr)) {
    caller.file = name;
    caller.line = static_cast<int>(line);
  }
}

// The compile unit whose code holds addr. libdw finds it through .debug_aranges, which some
// compilers (clang) do not write; then each unit's own address ranges are asked in turn.
// Not async-signal-safe.
Dwarf_Die* compile_unit_of(Dwfl_Module* module, Dwarf_Addr addr, Dwarf_Addr& bias) {
  if (Dwarf_Die* cu = dwfl_module_addrdie(module, addr, &bias)) return cu;
  for (Dwarf_Die* cu = dwfl_module_nextcu(module, nullptr, &bias); cu != nullptr;
       cu = dwfl_module_nextcu(module, cu, &bias)) {
    if (dwarf_haspc(cu, addr - bias) > 0) return cu;
  }
  return nullptr;
}

// Appends to chain, outermost first, the function and the inlined calls whose code holds pc.
// dwarf_getscopes does the same, but gives up on the first unit entry whose addresses it cannot
// read (some of clang's DWARF 5 with libdw 0.188); this walk steps over such an entry.
// Not async-signal-safe.
bool find_scopes(Dwarf_Die* parent, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain, int depth) {
  Dwarf_Die child;
  if (depth > 64 || dwarf_child(parent, &child) != 0) return false;
  do {
    int const tag = dwarf_tag(&child);
    if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine ||
        tag == DW_TAG_lexical_block) {
      if (dwarf_haspc(&child, pc) > 0) {
        if (tag != DW_TAG_lexical_block) chain.push_back(child);
        find_scopes(&child, pc, chain, depth + 1);
        return true;
      }
    } else if (tag == DW_TAG_namespace || tag == DW_TAG_class_type ||
               tag == DW_TAG_structure_type || tag == DW_TAG_union_type) {
      if (find_scopes(&child, pc, chain, depth + 1)) return true;
    }
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

// Splits d into the inlined calls that cover the address, innermost first; the outermost keeps
// d's symbol name, the others take theirs from the DWARF of the inlined function.
// Not async-signal-safe.
void add_inlined_frames(Dwarf_Die* cu, Dwarf_Addr bias, Dwarf_Addr addr, frame_description const& d,
                        std::vector<frame_description>& out) {
  std::vector<Dwarf_Die> chain;
  find_scopes(cu, addr - bias, chain, 0);
  frame_description current = d;
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (dwarf_tag(&chain[i]) != DW_TAG_inlined_subroutine) break;
    frame_description caller = d;
    caller.file.clear();
    caller.line = 0;
    current.function = function_name(&chain[i]);
    call_site(cu, &chain[i], caller);
    out.push_back(current);
    current = caller;
    current.function = d.function;  // named by the next scope out, if that is inlined too
  }
  out.push_back(current);
}

#endif

// Not async-signal-safe.
std::vector<frame_description> symbolizer::describe(void const* address,
                                                    bool return_address) const {
  frame_description d;
  std::vector<frame_description> frames;
  std::uintptr_t const at = reinterpret_cast<std::uintptr_t>(address);
  std::uintptr_t const lookup = return_address && at != 0 ? at - 1 : at;

  module_search search = {lookup, false, std::string(), 0};
  dl_iterate_phdr(find_module, &search);
  if (search.found) {
    d.module = search.name.empty() ? main_program_path() : search.name;
    d.offset = at - search.bias;
  }

#if defined(QUARV_HAVE_LIBDW)
  if (m_dwfl != nullptr) {
    Dwarf_Addr const addr = lookup;
    if (Dwfl_Module* module = dwfl_addrmodule(m_dwfl, addr)) {
      d.function = demangled(dwfl_module_addrname(module, addr));
      Dwarf_Addr bias = 0;
      Dwarf_Die* cu = compile_unit_of(module, addr, bias);
      if (Dwarf_Line* line = cu != nullptr ? dwarf_getsrc_die(cu, addr - bias) : nullptr) {
        int number = 0;
        char const* file = dwarf_linesrc(line, nullptr, nullptr);
        if (file != nullptr && dwarf_lineno(line, &number) == 0 && number > 0) {
          d.file = file;
          d.line = number;
        }
      }
      if (!d.function.empty()) {
        if (cu != nullptr)
          add_inlined_frames(cu, bias, addr, d, frames);
        else
          frames.push_back(d);
        return frames;
      }
    }
  }
#endif

  // dladdr knows the dynamic symbols only: enough for the libraries' exported functions.
  if (d.function.empty() && search.found) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(lookup), &info) != 0 && info.dli_sname != nullptr)
      d.function = demangled(info.dli_sname);
  }
  frames.push_back(d);
  return frames;
}

// Not async-signal-safe.
std::string base_name(std::string const& path) {
  std::string::size_type const slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The code a signal handler returns through, as the kernel's signal frame points to it: the C
// library's restorer, or the trampoline that qemu-user puts in its place. Read through
// /proc/self/mem, so that an address that is not mapped is a plain no. Not async-signal-safe.
bool is_signal_trampoline(void const* address) {
#if defined(__x86_64__)
  static unsigned char const code[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
#elif defined(__i386__)
  static unsigned char const code[] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80};
#elif defined(__aarch64__)
  static unsigned char const code[] = {0x68, 0x11, 0x80, 0xd2, 0x01, 0x00, 0x00, 0xd4};
#else
  static unsigned char const code[] = {0};
  if (code[0] == 0) return false;
#endif
  int const fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char seen[sizeof code];
  ssize_t const n =
      pread(fd, seen, sizeof seen, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address)));
  close(fd);
  return n == static_cast<ssize_t>(sizeof seen) && std::memcmp(seen, code, sizeof code) == 0;
}

// Whether a frame is the monitor's own: its libraries', or a function of its namespace compiled
// into the program (the callback's templates). Not async-signal-safe.
bool is_monitor_frame(frame_description const& d) {
  std::string const module = base_name(d.module);
  auto const starts = [](std::string const& s, char const* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
  };
  return starts(d.function, "quarv::") ||
         d.function.find("cpp_main_caller::") != std::string::npos ||
         (d.function != "main" &&
          (starts(module, "libquarv_execution_monitor.") || starts(module, "libquarv_veskal.")));
}

// Not async-signal-safe.
void write_frame(std::ostream& os, int index, frame_description const& d, void const* address) {
  os << '#' << index << ' ' << (d.function.empty() ? "??" : d.function.c_str());
  if (d.line > 0) {
    os << " at " << d.file << ':' << d.line;
  } else if (!d.module.empty()) {
    os << " in " << base_name(d.module) << "+0x" << std::hex << d.offset << std::dec;
  } else {
    os << " at 0x" << std::hex << reinterpret_cast<std::uintptr_t>(address) << std::dec;
  }
  os << '\n';
}

}  // namespace
}  // namespace detail

// Not async-signal-safe.
std::ostream& write_backtrace(std::ostream& os, signal_record const& record,
                              backtrace_frames shown) {
  int count = record.frame_count;
  if (count < 0) count = 0;
  if (count > signal_record::max_frames) count = signal_record::max_frames;
  if (count == 0) return os;

  struct line {
    detail::frame_description frame;
    void const* address;
    bool trampoline;
  };
  detail::symbolizer const symbols;
  std::vector<line> lines;
  for (int i = 0; i < count; ++i) {
    bool const trampoline = i > 0 && detail::is_signal_trampoline(record.frames[i]);
    for (detail::frame_description& frame : symbols.describe(record.frames[i], i > 0))
      lines.push_back(line{std::move(frame), record.frames[i], trampoline});
  }

  // Whole lines are composed first, so a stream shared with other writers gets them unbroken.
  std::ostringstream text;
  for (std::size_t i = 0; i < lines.size();) {
    int const index = static_cast<int>(i);
    std::size_t run = 0;
    if (shown == backtrace_frames::fold_monitor)
      while (i + run < lines.size() && detail::is_monitor_frame(lines[i + run].frame)) ++run;
    if (run >= 2) {
      text << '#' << index << "-#" << index + static_cast<int>(run) - 1 << " [" << run
           << " frames of the execution monitor]\n";
      i += run;
    } else if (lines[i].trampoline) {
      text << '#' << index << " <signal handler called>\n";
      ++i;
    } else {
      detail::write_frame(text, index, lines[i].frame, lines[i].address);
      ++i;
    }
  }
  return os << text.str();
}

// Not async-signal-safe.
std::size_t write_backtrace(char* buffer, std::size_t size, signal_record const& record,
                            backtrace_frames shown) {
  std::ostringstream text;
  write_backtrace(text, record, shown);
  std::string const s = text.str();
  if (size > 0 && buffer != nullptr) {
    std::size_t const n = s.size() < size ? s.size() : size - 1;
    std::memcpy(buffer, s.data(), n);
    buffer[n] = '\0';
  }
  return s.size();
}

}  // namespace quarv

#endif  // QUARV_TEST_IMPL_SYMBOLIZE_IPP
