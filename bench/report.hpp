// SPDX-License-Identifier: MIT
// The report: each benchmark's figures as the console reporter shows them, and the summary of
// them all: the table, the scaling, the time goals (printed, never failed) and the exact checks
// (which decide the exit status), and the README's tables on request.
#ifndef QUARV_BENCH_REPORT_HPP
#define QUARV_BENCH_REPORT_HPP

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "paths.hpp"
#include "threads.hpp"

namespace quarv_bench {

struct figure {
  double median_ns = -1;
  double min_ns = -1;
  bool failed = false;
};

// Shows what the console reporter shows, and keeps the aggregates for the summary.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override;

  std::map<std::string, figure> const& figures() const { return m_figures; }

 private:
  std::map<std::string, figure> m_figures;
};

// Prints the summary, and the README's tables too when markdown is set; returns whether every
// exact check passed.
bool print_summary(std::vector<path> const& paths, std::map<std::string, figure> const& figs,
                   first_call_figures const& first, bool markdown);

}  // namespace quarv_bench

#endif  // QUARV_BENCH_REPORT_HPP
