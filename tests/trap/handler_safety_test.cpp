// SPDX-License-Identifier: MIT
// What the signal handler can reach, read from the built library: every function of the system
// that the handler calls, followed through the library's disassembly, is on the list that the
// implementation's opening comment gives, and every function of the library it reaches is named
// there; every function named there is tagged async-signal-safe where it is defined, and every
// function the implementation defines is tagged one way or the other.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sanitizer.hpp"

namespace {

std::string const impl_dir = std::string(QUARV_SOURCE_DIR) + "/quarv/test/impl/";

std::string read_file(std::string const& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string run(std::string const& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The names listed between <tag> and </tag> in the opening comment, comma or space separated.
std::set<std::string> listed(std::string const& tag) {
  std::string const text = read_file(impl_dir + "execution_monitor.ipp");
  std::size_t const from = text.find("<" + tag + ">");
  std::size_t const to = text.find("</" + tag + ">");
  std::set<std::string> names;
  if (from == std::string::npos || to == std::string::npos) return names;
  std::string const block = text.substr(from + tag.size() + 2, to - from - tag.size() - 2);
  std::regex const name("[A-Za-z_][A-Za-z0-9_]*");
  for (std::sregex_iterator i(block.begin(), block.end(), name), e; i != e; ++i)
    names.insert(i->str());
  return names;
}

// Strips what the demangler adds after a name: clones, "const".
std::string plain(std::string s) {
  std::size_t const clone = s.find(" [clone");
  if (clone != std::string::npos) s.erase(clone);
  std::size_t const plus = s.rfind('+');
  if (plus != std::string::npos && s.compare(plus, 3, "+0x") == 0) s.erase(plus);
  return s;
}

// The unqualified name of a demangled function: without parameters, template arguments and
// namespaces; an operator is named by its class.
std::string unqualified(std::string s) {
  if (s.size() > 6 && s.compare(s.size() - 6, 6, " const") == 0) s.erase(s.size() - 6);
  auto strip_group = [&s](char open, char close) {
    if (s.empty() || s.back() != close) return;
    int depth = 0;
    for (std::size_t i = s.size(); i-- > 0;) {
      if (s[i] == close) ++depth;
      if (s[i] == open && --depth == 0) {
        s.erase(i);
        return;
      }
    }
  };
  strip_group('(', ')');
  strip_group('<', '>');
  std::vector<std::string> parts;
  int depth = 0;
  std::string current;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char const c = s[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      parts.push_back(current);
      current.clear();
      ++i;
      continue;
    }
    current += c;
  }
  parts.push_back(current);
  std::string last = parts.back();
  if (last.compare(0, 8, "operator") == 0 && parts.size() > 1) last = parts[parts.size() - 2];
  return last;
}

struct disassembly {
  std::map<std::string, std::set<std::string>> refs;  // function -> what its code names
};

disassembly disassemble(std::string const& library) {
  std::string const text =
      run(std::string(QUARV_OBJDUMP) + " -d --no-show-raw-insn -C '" + library + "' 2>/dev/null");
  disassembly d;
  std::regex const header("^[0-9a-f]+ <(.*)>:$");
  std::istringstream in(text);
  std::string line;
  std::string function;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      function = plain(m[1].str());
      d.refs[function];
      continue;
    }
    if (function.empty()) continue;
    // An aarch64 adrp names the 4 KiB page of its target, which objdump labels after whatever
    // function holds that page: no reference of the code's.
    if (line.find("\tadrp") != std::string::npos) continue;
    std::size_t const open = line.find(" <");
    std::size_t const close = line.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string const target = plain(line.substr(open + 2, close - open - 2));
    if (target != function) d.refs[function].insert(target);
  }
  return d;
}

// objdump leaves some names of the C++ runtime's mangled (libc++'s, behind a symbol version).
std::string demangled(std::string const& name) {
  if (name.compare(0, 2, "_Z") != 0) return name;
  int status = 0;
  char* const d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string const out = status == 0 && d != nullptr ? d : name;
  std::free(d);
  return out;
}

bool is_external(std::string const& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, "@plt") == 0;
}

TEST(HandlerSafety, TheHandlerReachesOnlyWhatTheListNames) {
  if (QUARV_TEST_SANITIZED) GTEST_SKIP() << "a sanitizer's instrumentation adds calls of its own";
  disassembly const d = disassemble(QUARV_MONITOR_LIBRARY);
  ASSERT_TRUE(d.refs.count("execution_monitor_signal_handler"))
      << "no execution_monitor_signal_handler in " << QUARV_MONITOR_LIBRARY << " (objdump "
      << QUARV_OBJDUMP << ")";

  std::set<std::string> reached;
  std::set<std::string> calls;
  std::vector<std::string> todo = {"execution_monitor_signal_handler"};
  std::set<std::string> seen;
  while (!todo.empty()) {
    std::string const f = todo.back();
    todo.pop_back();
    if (!seen.insert(f).second) continue;
    if (f.compare(0, 7, "quarv::") == 0 || f == "execution_monitor_signal_handler")
      reached.insert(unqualified(f));
    for (std::string const& t : d.refs.at(f)) {
      if (is_external(t)) {
        calls.insert(unqualified(demangled(t.substr(0, t.size() - 4))));
      } else if (d.refs.count(t) && t.compare(0, 15, "__x86.get_pc_th") != 0) {
        todo.push_back(t);
      }
    }
  }

  std::set<std::string> const functions = listed("handler-functions");
  std::set<std::string> const system = listed("handler-calls");
  // What the handler calls through the pointers the walker chose once: no code names them.
  std::set<std::string> const by_pointer = listed("handler-calls-by-pointer");
  ASSERT_FALSE(functions.empty() || system.empty() || by_pointer.empty())
      << "the opening comment's lists are missing";
  for (std::string const& f : reached)
    EXPECT_TRUE(functions.count(f)) << "the handler reaches " << f << ", which the list omits";
  for (std::string const& c : calls)
    EXPECT_TRUE(system.count(c)) << "the handler calls " << c << ", which the list omits";
#if defined(__x86_64__)
  // Here the disassembly names every function whose address is taken, so the walk sees all the
  // handler reaches, and a name on the list that it never reaches is a stale one.
  for (std::string const& c : system)
    EXPECT_TRUE(calls.count(c) || by_pointer.count(c))
        << c << " is listed, but the handler never calls it";
#endif
}

// The function definitions of the implementation's parts: a line that opens a definition at the
// outermost level, with the comment lines right above it.
struct definition {
  std::string file;
  int line;
  std::string name;
  std::string comment;
};

std::vector<definition> definitions() {
  std::vector<definition> out;
  std::string const listing = run("ls '" + impl_dir + "'");
  std::istringstream files(listing);
  std::string file;
  // A signature at column 0 (or 2, inside a class) that opens a function's body, on this line or
  // on the signature's last one: the name before its first parenthesis.
  std::regex const signature(
      "^(  )?(?=[^ ])(?!(return|if|for|while|switch|static_assert|typedef|using|template|#)\\b)"
      "(?:[^;=(]*[ *&])?([~A-Za-z_][A-Za-z0-9_:~]*)\\(([^;{]*)(\\{.*)?$");
  while (std::getline(files, file)) {
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".ipp") != 0) continue;
    std::istringstream in(read_file(impl_dir + file));
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      if (!std::regex_match(lines[i], m, signature)) continue;
      static std::set<std::string> const keywords = {"if",    "for",    "while",  "switch",
                                                     "catch", "return", "sizeof", "defined"};
      if (lines[i].compare(0, 2, "//") == 0 || keywords.count(m[3].str())) continue;
      // It must open a body: "{" on this line or on the signature's last line.
      std::size_t end = i;
      while (end < lines.size() && lines[end].find('{') == std::string::npos &&
             lines[end].find(';') == std::string::npos)
        ++end;
      if (end == lines.size() || lines[end].find('{') == std::string::npos) continue;
      if (lines[i].find("#define") != std::string::npos) continue;
      std::string comment;
      std::size_t above = i;
      if (above > 0 && lines[above - 1].find("template <") != std::string::npos) --above;
      for (std::size_t j = above; j-- > 0;) {
        std::string const& c = lines[j];
        std::size_t const k = c.find_first_not_of(' ');
        if (k == std::string::npos || c.compare(k, 2, "//") != 0) break;
        comment = c.substr(k + 2) + comment;  // one line of text: a tag may wrap
      }
      // A one-line member with its comment at the end of the line.
      std::size_t const trailing = lines[end].find("//");
      if (trailing != std::string::npos) comment += lines[end].substr(trailing + 2);
      // An operator is named by its class, as the handler's list names it.
      std::string name = m[3].str();
      if (name == "operator") {
        std::regex const type("^(struct|class) ([A-Za-z_][A-Za-z0-9_]*)");
        for (std::size_t j = i; j-- > 0;) {
          std::smatch t;
          if (std::regex_search(lines[j], t, type)) {
            name = t[2].str();
            break;
          }
        }
      }
      out.push_back(definition{file, static_cast<int>(i + 1), name, comment});
    }
  }
  return out;
}

TEST(HandlerSafety, EveryFunctionSaysWhetherItIsAsyncSignalSafe) {
  std::vector<definition> const defs = definitions();
  ASSERT_GT(defs.size(), 50u) << "the implementation's definitions were not found in " << impl_dir;
  std::regex const tag("(Not async|Async)-signal-safe");
  for (definition const& d : defs)
    EXPECT_TRUE(std::regex_search(d.comment, tag))
        << d.file << ":" << d.line << ": " << d.name << " says neither \"Async-signal-safe\" nor "
        << "\"Not async-signal-safe\"";

  for (std::string const& f : listed("handler-functions")) {
    bool found = false;
    for (definition const& d : defs) {
      if (d.name != f) continue;
      found = true;
      EXPECT_TRUE(d.comment.find("Async-signal-safe") != std::string::npos)
          << d.file << ":" << d.line << ": " << f
          << " runs in the handler, and is not tagged \"Async-signal-safe\"";
    }
    EXPECT_TRUE(found) << f << " is on the handler's list, and no part defines it";
  }
}

}  // namespace
