#pragma once
// Two ways of doing the same thing, timed in turns within one run (so a change in the machine's
// load meets both alike), and the figure a reader compares: the median of the per-turn ratios,
// with its spread (the middle half of the ratios, and the lowest and highest).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace velmo::bench {

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

template <class F>
double time_ms(F&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Paired {
  std::string ours_name, theirs_name;
  std::vector<double> ours, theirs;  // milliseconds, one of each per turn

  void add(double ours_ms, double theirs_ms) {
    ours.push_back(ours_ms);
    theirs.push_back(theirs_ms);
  }
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
      if (theirs[i] > 0) r.push_back(ours[i] / theirs[i]);
    return r;
  }
  double median_ratio() const { return quantile(ratios(), 0.5); }

  // "label: 1.12x theirs (middle half 1.05-1.20, range 0.98-1.40; ours 12.1 ms, theirs 10.8 ms,
  // medians of 30 turns; goal <= 1.5x)"
  std::string line(const std::string& label, const std::string& goal) const {
    const auto r = ratios();
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%s: %.2fx %s (middle half %.2f-%.2f, range %.2f-%.2f; %s %.1f ms, %s %.1f ms, medians of %zu "
                  "turns%s%s)",
                  label.c_str(), quantile(r, 0.5), theirs_name.c_str(), quantile(r, 0.25), quantile(r, 0.75),
                  quantile(r, 0.0), quantile(r, 1.0), ours_name.c_str(), quantile(ours, 0.5), theirs_name.c_str(),
                  quantile(theirs, 0.5), r.size(), goal.empty() ? "" : "; goal ", goal.c_str());
    return buf;
  }
};

// The lines printed at the end of a run, in the order they were made.
inline std::vector<std::string>& summary_lines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void print_summary() {
  if (summary_lines().empty()) return;
  std::printf("\n");
  for (const auto& l : summary_lines()) std::printf("%s\n", l.c_str());
  std::fflush(stdout);
}

}  // namespace velmo::bench
