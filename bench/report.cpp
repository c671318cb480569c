// SPDX-License-Identifier: MIT
#include "report.hpp"

#include <sys/syscall.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quarv_bench {

void summary_reporter::ReportRuns(std::vector<Run> const& runs) {
  for (Run const& run : runs) {
    std::string name = run.run_name.function_name;
    if (!run.run_name.threads.empty()) name += "/" + run.run_name.threads;
    figure& f = m_figures[name];
    if (run.error_occurred) f.failed = true;
    if (run.run_type != Run::RT_Aggregate) {
      // A single repetition gives no aggregates: its own time stands for both.
      if (run.repetitions <= 1) f.median_ns = f.min_ns = run.GetAdjustedRealTime();
      continue;
    }
    if (run.aggregate_name == "median")
      f.median_ns = run.GetAdjustedRealTime();
    else if (run.aggregate_name == "min")
      f.min_ns = run.GetAdjustedRealTime();
  }
  ConsoleReporter::ReportRuns(runs);
}

namespace {

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 10, "model name") != 0) continue;
    std::string::size_type const colon = line.find(':');
    if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "unknown";
}

// A system call the trap makes beyond its floor, per call, with where and why.
struct extra_call {
  long nr;
  double per_call;
  char const* where;
};

class summary {
 public:
  summary(std::vector<path> const& paths, std::map<std::string, figure> const& figs,
          first_call_figures const& first)
      : m_paths(paths), m_figs(figs), m_first(first) {}

  // Prints everything, and the README's tables too when asked; returns whether every exact check
  // passed.
  bool print(bool markdown) {
    table();
    scaling();
    goals();
    checks();
    if (markdown) readme_tables();
    return m_exact_ok;
  }

 private:
  figure const* fig(std::string const& key) const {
    auto it = m_figs.find(key);
    return it == m_figs.end() || it->second.median_ns <= 0 ? nullptr : &it->second;
  }
  path const* find(std::string const& key) const {
    for (path const& p : m_paths)
      if (p.name == key) return &p;
    return nullptr;
  }

  void table() const {
    std::printf("\n==== quarv execute() cost: %d CPUs usable, %s ====\n", usable_cpus(),
                cpu_model().c_str());
    std::printf("%-44s %11s %11s %8s %7s %6s\n", "per call", "median ns", "min ns", "syscalls",
                "allocs", "frees");
    for (path const& p : m_paths) {
      if (p.threads != 0) continue;
      figure const* f = fig(p.name);
      if (f == nullptr) continue;
      std::printf("%-44s %11.1f %11.1f", p.label.c_str(), f->median_ns, f->min_ns);
      if (p.syscalls.ok)
        std::printf(" %8g", p.syscalls.per_call());
      else
        std::printf(" %8s", "-");
      if (p.heap.allocations >= 0)
        std::printf(" %7g %6g", p.heap.allocations, p.heap.frees);
      else
        std::printf(" %7s %6s", "-", "-");
      std::printf("%s\n", f->failed ? "  (FAILED RUN)" : "");
    }
    std::printf("\nsystem calls per call, counted in a traced child:\n");
    for (path const& p : m_paths)
      if (p.threads == 0 && fig(p.name))
        std::printf("  %-46s %s\n", p.label.c_str(), p.syscalls.describe().c_str());
  }

  void scaling() const {
    std::printf("\n%-8s %18s %18s %18s   aggregate calls/s (median)\n", "threads", "execute",
                "in a scope", "floor");
    for (int n : thread_counts()) {
      std::string const t = "/threads:" + std::to_string(n);
      std::printf("%-8d", n);
      for (char const* family : {"scaling_execute", "scaling_scope", "scaling_floor"}) {
        figure const* f = fig(family + t);
        if (f)
          std::printf(" %18.0f", 1e9 / f->median_ns);
        else
          std::printf(" %18s", "-");
      }
      std::printf("\n");
    }
    std::printf("\n");
    first_call_line("succeeds", m_first.succeeds);
    first_call_line("faults", m_first.faults);
  }

  static void first_call_line(char const* kind, first_call_figure const& f) {
    if (!f.ok) {
      std::printf("first trapped call that %s: the measurement went wrong\n", kind);
      return;
    }
    std::printf(
        "first trapped call that %s, on each of %d fresh threads at once: +%s of address space "
        "(+%s resident) and %g allocations per thread; the process's first: +%s\n",
        kind, f.threads, size_text(f.bytes_per_thread).c_str(),
        size_text(f.resident_per_thread).c_str(), f.allocations_per_thread,
        size_text(f.process_bytes).c_str());
  }

  static std::string size_text(double bytes) {
    char buf[32];
    if (bytes >= 10 * 1024 * 1024)
      std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024 * 1024));
    else
      std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
    return buf;
  }

  // A time goal: printed, never failed, since times drift with the machine.
  void goal(char const* what, double value, char const* unit, char const* goal_text, bool met,
            char const* note = "") {
    char buf[32];
    std::snprintf(buf, sizeof buf, value < 10 ? "%.3f%s" : "%.0f%s", value, unit);
    std::printf("%-52s %12s   %-18s %-7s%s\n", what, buf, goal_text, met ? "PASS" : "MISSED", note);
    m_goals.push_back({what, buf, goal_text, met ? "PASS" : "MISSED", note});
  }
  void information(char const* what, double r) {
    if (r <= 0) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3fx", r);
    std::printf("%-52s %12s   (information)\n", what, buf);
    m_goals.push_back({what, buf, "-", "information", ""});
  }
  void not_judged(char const* what, char const* goal_text, char const* why) {
    std::printf("%-52s %12s   %-18s %-7s%s\n", what, "-", goal_text, "-", why);
    m_goals.push_back({what, "-", goal_text, "not judged", why});
  }
  double ratio(char const* a, char const* b) const {
    figure const* x = fig(a);
    figure const* y = fig(b);
    return x && y ? x->median_ns / y->median_ns : -1;
  }

  void goals() {
    std::printf("\ngoals (judged, never failed: times drift with the machine)\n");
    int const top = usable_cpus();  // the thread goals are set for one thread per CPU
    std::string const t = "/threads:" + std::to_string(top);

    double r = ratio("execute_success", "success_floor");
    if (r > 0) goal("trapped success / its floor", r, "x", "<= 1.15x", r <= 1.15);
    // The fault goals compare like with like: the floor and LLVM capture no backtrace, and the
    // capture has a goal of its own.
    r = ratio("execute_fault_nocapture", "fault_floor");
    if (r > 0) goal("trapped fault, capture off / its floor", r, "x", "<= 1.25x", r <= 1.25);
    r = ratio("execute_fault", "execute_fault_nocapture");
    if (r > 0) goal("trapped fault, capture on / off", r, "x", "<= 1.5x", r <= 1.5);

    // The thread goals are set for 15 CPUs: with fewer, 8x is out of reach of any trap.
    std::string what = "execute: " + std::to_string(top) + " threads / 1, aggregate";
    r = ratio("scaling_execute/threads:1", ("scaling_execute" + t).c_str());
    if (r > 0 && top >= 15)
      goal(what.c_str(), r, "x", ">= 8x", r >= 8);
    else if (r > 0)
      not_judged(what.c_str(), ">= 8x at 15", "  (fewer than 15 CPUs)");
    what = "execute: " + std::to_string(top) + " threads / floor, aggregate";
    r = ratio(("scaling_floor" + t).c_str(), ("scaling_execute" + t).c_str());
    if (r > 0) goal(what.c_str(), r, "x", ">= 0.9x", r >= 0.9);
    if (figure const* s = fig("execute_while_live"))
      goal("execute while another thread's is live", s->median_ns, " ns", "<= 100 ns",
           s->median_ns <= 100);
    r = ratio("nesting/depth:2", "nesting/depth:1");
    if (r > 0) goal("nested execute, depth 2 / depth 1", r, "x", "<= 1.2x", r <= 1.2);
    if (m_first.succeeds.ok) {
      double const kib = m_first.succeeds.bytes_per_thread / 1024;
      goal("first trapped call, address space per thread", kib, " KiB", "<= 100 KiB", kib <= 100);
    }

    if (figure const* s = fig("scope_success"))
      goal("in a scope: trapped success", s->median_ns, " ns", "<= 300 ns", s->median_ns <= 300);
    what = "in a scope: " + std::to_string(top) + " threads / 1, aggregate";
    r = ratio("scaling_scope/threads:1", ("scaling_scope" + t).c_str());
    if (r > 0 && top >= 15)
      goal(what.c_str(), r, "x", ">= 8x", r >= 8);
    else if (r > 0)
      not_judged(what.c_str(), ">= 8x at 15", "  (fewer than 15 CPUs)");
    r = ratio("scope_fault_nocapture", "llvm_fault");
    if (r > 0)
      goal("in a scope: fault, capture off / LLVM's", r, "x", "<= 1.3x", r <= 1.3);
    else
      not_judged("in a scope: fault, capture off / LLVM's", "<= 1.3x", "  (no LLVM figure)");
    r = ratio("scope_try_fault_nocapture", "llvm_fault");
    if (r > 0)
      goal("in a scope: try_execute fault, capture off / LLVM's", r, "x", "<= 1.1x", r <= 1.1);
    else
      not_judged("in a scope: try_execute fault, capture off / LLVM's", "<= 1.1x",
                 "  (no LLVM figure)");
    r = ratio("scope_fault", "scope_fault_nocapture");
    if (r > 0) goal("in a scope: fault, capture on / off", r, "x", "<= 1.5x", r <= 1.5);

    information("trapped fault, capture on / its floor", ratio("execute_fault", "fault_floor"));
    information("in a scope: fault, capture on / LLVM's", ratio("scope_fault", "llvm_fault"));
    information("in a scope: try_execute fault, capture on / off",
                ratio("scope_try_fault", "scope_try_fault_nocapture"));
    information("in a scope: try_execute fault / execute's",
                ratio("scope_try_fault", "scope_fault"));
    information("fault 10 frames down: unwound / jumped",
                ratio("fault_10_frames_unwound", "fault_10_frames"));
    information("limit 10 frames down: unwound / jumped",
                ratio("limit_10_frames_unwound", "limit_10_frames"));
    information("fork in a small program / trapped fault", ratio("fork", "execute_fault"));
  }

  // An exact check: decides the exit status.
  void check(std::string const& what, bool ok, std::string const& detail) {
    m_exact_ok = m_exact_ok && ok;
    std::printf("%-50s %-42s %s\n", what.c_str(), detail.c_str(), ok ? "PASS" : "FAIL");
  }

  void checks() {
    std::printf("\nexact checks (these decide the exit status):\n");
    // Allocations per call. The fault and the reported exception throw the report, and throwing
    // allocates the exception object; a reported std::runtime_error is thrown twice.
    struct heap_goal {
      char const* key;
      char const* what;
      double allocations;
    };
    heap_goal const heap[] = {
        {"callback_build", "building a callback allocates", 2},
        {"execute_success", "a trapped success allocates", 0},
        {"execute_limit", "a success with a time limit allocates", 0},
        {"execute_fault", "a trapped fault allocates (1 exception)", 1},
        {"execute_throw", "a reported exception allocates (2 throws)", 2},
        {"scope_success", "in a scope, a trapped success allocates", 0},
        {"scope_fault", "in a scope, a trapped fault allocates", 1},
        {"execute_while_live", "a success while another is live allocates", 0},
        {"try_success", "try_execute, a success allocates", 0},
        {"try_fault", "try_execute, a fault allocates (no throw)", 0},
        {"scope_try_fault", "in a scope, try_execute's fault allocates", 0},
        {"nesting/depth:8", "8 nested successes allocate", 0},
    };
    char buf[128];
    for (heap_goal const& h : heap) {
      path const* p = find(h.key);
      if (p == nullptr) {
        check(h.what, false, std::string("no benchmark ") + h.key);
        continue;
      }
      if (p->heap.allocations < 0) continue;  // failed below, with the call that went wrong
      std::snprintf(buf, sizeof buf, "%g allocs, %g frees (goal %g each)", p->heap.allocations,
                    p->heap.frees, h.allocations);
      check(h.what, p->heap.allocations == h.allocations && p->heap.frees == h.allocations, buf);
    }
    if (m_first.succeeds.ok) {
      std::snprintf(buf, sizeof buf, "%g allocs per thread (goal %d)",
                    m_first.succeeds.allocations_per_thread, first_call_allocations);
      check("a thread's first trapped success allocates",
            m_first.succeeds.allocations_per_thread == first_call_allocations, buf);
    } else {
      check("a thread's first trapped success", false, "the measurement went wrong");
    }
    if (!m_first.faults.ok)
      check("a thread's first trapped fault", false, "the measurement went wrong");

    // Each path makes exactly its floor's system calls (what a correct trap must make), plus the
    // ones named here that the trap makes beyond them: one more fails the check, and so does one
    // fewer, so that this list only ever says what the trap does now.
    static extra_call const walk_mask_back = {
        SYS_rt_sigprocmask, 1,
        "the handler's mask put back after its walk of the stack (walk_stack, stack_walk.ipp), "
        "though every way out of the fault sets the mask again: the jump's after_jump, an unwind "
        "the interrupted code's, a return the kernel's"};
    // The floors throw a fault's report as any exception is thrown; the trap throws it from
    // storage set aside before the call (the allocator may be locked), and fills that store with
    // every signal held, so that a program's handler which calls execute there does not find the
    // allocator's lock taken by the code it interrupted: two calls per fill, one fill per three
    // faults. A design's cost, not a floor's.
    static extra_call const store_filled = {
        SYS_rt_sigprocmask, 2.0 / 3,
        "the report store filled with every signal held (keep_spare_reports, translation.ipp), "
        "two calls per fill, one fill every three faults"};
    struct same_calls {
      char const* path;
      char const* floor;
      char const* what;
      extra_call const* extra[2];  // what the trap makes beyond the floor
    };
    same_calls const pairs[] = {
        {"execute_success", "success_floor", "system calls: trapped success = floor", {}},
        {"execute_limit", "limit_floor", "system calls: with a time limit = floor", {}},
        {"execute_fault_nocapture",
         "fault_floor",
         "system calls: fault, capture off = floor",
         {&walk_mask_back, &store_filled}},
        {"scope_success", "scope_success_floor", "system calls: success in a scope = floor", {}},
        {"scope_fault_nocapture",
         "scope_fault_floor",
         "system calls: in a scope, fault = floor",
         {&walk_mask_back, &store_filled}},
        {"execute_while_live",
         "while_live_floor",
         "system calls: while another is live = floor",
         {}},
    };
    std::vector<std::string> extras;
    // In CI every count must be made: there a refused trace fails like a wrong count.
    char const* const ci = std::getenv("QUARV_CI");
    bool const must_count = ci != nullptr && std::strcmp(ci, "1") == 0;
    for (same_calls const& s : pairs) {
      path const* a = find(s.path);
      path const* b = find(s.floor);
      if (a == nullptr || b == nullptr) {
        check(s.what, false, std::string("no benchmark ") + (a == nullptr ? s.path : s.floor));
        continue;
      }
      if (!a->syscalls.ok || !b->syscalls.ok) {
        std::string const why =
            "not counted: " + (a->syscalls.ok ? b->syscalls.error : a->syscalls.error);
        // Tracing can be refused (a container without ptrace): elsewhere say so, do not fail.
        if (must_count)
          check(s.what, false, why + " (QUARV_CI=1)");
        else
          std::printf("%-50s %s\n", s.what, why.c_str());
        continue;
      }
      syscall_census expected = b->syscalls;
      std::string detail;
      double beyond = 0;
      for (extra_call const* e : s.extra) {
        if (e == nullptr) continue;
        expected.add(e->nr, e->per_call);
        beyond += e->per_call;
        char each[64];
        std::snprintf(each, sizeof each, ": +%.3g ", e->per_call);
        extras.push_back(std::string(s.what) + each + syscall_census::name_of(e->nr) + ", " +
                         e->where);
      }
      if (beyond != 0)
        std::snprintf(buf, sizeof buf, "%.4g and %.4g per call (+%.3g beyond it, below)",
                      a->syscalls.per_call(), b->syscalls.per_call(), beyond);
      else
        std::snprintf(buf, sizeof buf, "%g and %g per call", a->syscalls.per_call(),
                      b->syscalls.per_call());
      bool const same = a->syscalls.same_calls(expected);
      check(s.what, same, buf);
      if (!same)
        std::printf("    the path: %s\n    its floor%s: %s\n", a->syscalls.describe().c_str(),
                    beyond != 0 ? " and the calls named beyond it" : "",
                    expected.describe().c_str());
    }
    if (!extras.empty()) {
      std::printf("  system calls the trap makes beyond its floor, and why:\n");
      for (std::string const& e : extras) std::printf("    %s\n", e.c_str());
    }

    // Every run, the floor's on many threads above all, leaves the process's actions (and this
    // thread's mask) as it found them: a floor that did not would time a broken trap, and leave
    // its handler to the measurements after it.
    state_record const& state = state_checks();
    std::snprintf(buf, sizeof buf, "%d runs and counts, %zu changed them", state.checked,
                  state.changed.size());
    check("each run leaves the six actions as it found them", state.changed.empty(), buf);
    for (std::string const& c : state.changed) std::printf("    changed by %s\n", c.c_str());

    for (auto const& kv : m_figs)
      if (kv.second.failed) check("benchmark " + kv.first, false, "a call went wrong");
    for (path const& p : m_paths)
      if (p.threads == 0 && p.heap.allocations < 0)
        check("census of " + p.name, false, "a call went wrong");
  }

  // Allocations a thread's first trapped call may make: none. A thread's first allocation makes the
  // C library give it an arena of its own, which reserves tens of MiB of address space per thread.
  static constexpr int first_call_allocations = 0;

  void readme_tables() const {
    struct utsname u;
    uname(&u);
    std::printf("\n---- for the README ----\n\nMachine: %d CPUs usable, %s, Linux %s.\n\n",
                usable_cpus(), cpu_model().c_str(), u.release);
    std::printf("| per call | median ns | system calls | allocations |\n|---|---:|---:|---:|\n");
    for (path const& p : m_paths) {
      figure const* f = fig(p.name);
      if (p.threads != 0 || f == nullptr) continue;
      std::string label = p.label;
      label.erase(0, label.find_first_not_of(' '));
      if (label != p.label) label = "&nbsp;&nbsp;" + label;
      std::printf(f->median_ns < 10 ? "| %s | %.1f | " : "| %s | %.0f | ", label.c_str(),
                  f->median_ns);
      if (p.syscalls.ok)
        std::printf("%g | ", p.syscalls.per_call());
      else
        std::printf("- | ");
      if (p.heap.allocations >= 0)
        std::printf("%g |\n", p.heap.allocations);
      else
        std::printf("- |\n");
    }
    std::printf(
        "\n| threads | execute, calls/s | in a scope, calls/s | floor, calls/s |\n"
        "|---:|---:|---:|---:|\n");
    for (int n : thread_counts()) {
      std::string const t = "/threads:" + std::to_string(n);
      std::printf("| %d |", n);
      for (char const* family : {"scaling_execute", "scaling_scope", "scaling_floor"}) {
        figure const* f = fig(family + t);
        if (f)
          std::printf(" %.0f |", 1e9 / f->median_ns);
        else
          std::printf(" - |");
      }
      std::printf("\n");
    }
    std::printf(
        "\n| a thread's first trapped call | threads at once | address space | resident | "
        "allocations |\n|---|---:|---:|---:|---:|\n");
    for (auto const& row : {std::make_pair("succeeds", &m_first.succeeds),
                            std::make_pair("faults", &m_first.faults)}) {
      first_call_figure const& f = *row.second;
      if (!f.ok) continue;
      std::printf("| %s | %d | %s | %s | %.2g |\n", row.first, f.threads,
                  size_text(f.bytes_per_thread).c_str(), size_text(f.resident_per_thread).c_str(),
                  f.allocations_per_thread);
    }
    std::printf("\n| goal | measured | target | |\n|---|---:|---|---|\n");
    for (goal_line const& g : m_goals) {
      std::string::size_type const from = g.note.find_first_not_of(' ');
      std::string const note = from == std::string::npos ? "" : " " + g.note.substr(from);
      std::printf("| %s | %s | %s | %s%s |\n", g.what.c_str(), g.value.c_str(), g.goal.c_str(),
                  g.verdict.c_str(), note.c_str());
    }
  }

  struct goal_line {
    std::string what, value, goal, verdict, note;
  };

  std::vector<path> const& m_paths;
  std::map<std::string, figure> const& m_figs;
  first_call_figures const& m_first;
  std::vector<goal_line> m_goals;
  bool m_exact_ok = true;
};

}  // namespace

bool print_summary(std::vector<path> const& paths, std::map<std::string, figure> const& figs,
                   first_call_figures const& first, bool markdown) {
  return summary(paths, figs, first).print(markdown);
}

}  // namespace quarv_bench
