/*
 * Collects rows of numbers under labels and prints them as aligned columns. A label added more
 * than once keeps each row as a sample, and print reduces each column to the median of that
 * label's non-NaN samples. order_ keeps labels in first-added order while samples_ holds their
 * rows. percentile picks a nearest-rank value from a sorted copy.
 */
#pragma once
// Figures of the benchmarks: tables of medians over repeated runs, percentiles.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace aster::bench {

// Rows of figures; with repeats each cell is the median of its samples.
class Table {
 public:
  struct Column {
    std::string name;
    int decimals;
  };
  Table(std::string title, std::vector<Column> cols, std::string legend = "")
      : title_(std::move(title)), cols_(std::move(cols)), legend_(std::move(legend)) {}

  // A repeated label appends a sample row without changing its place in the printed order.
  void add(const std::string& label, std::vector<double> values) {
    if (!samples_.count(label)) order_.push_back(label);
    samples_[label].push_back(std::move(values));
  }
  bool empty() const { return order_.empty(); }

  void print() const {
    if (empty()) return;
    std::printf("\n%s\n", title_.c_str());
    size_t labelWidth = 4;
    for (const auto& l : order_) labelWidth = std::max(labelWidth, l.size());
    std::vector<size_t> widths;
    // Each column is as wide as its name but at least 9 characters; the label column is at least
    // 4.
    for (const auto& c : cols_) widths.push_back(std::max<size_t>(c.name.size(), 9));
    std::printf("  %-*s", static_cast<int>(labelWidth), "");
    for (size_t i = 0; i < cols_.size(); ++i) std::printf("  %*s", static_cast<int>(widths[i]), cols_[i].name.c_str());
    std::printf("\n");
    for (const auto& l : order_) {
      const auto& rows = samples_.at(l);
      std::printf("  %-*s", static_cast<int>(labelWidth), l.c_str());
      for (size_t i = 0; i < cols_.size(); ++i) {
        std::vector<double> v;
        for (const auto& r : rows)
          if (i < r.size() && !std::isnan(r[i])) v.push_back(r[i]);
        if (v.empty()) {
          std::printf("  %*s", static_cast<int>(widths[i]), "-");
          continue;
        }
        std::sort(v.begin(), v.end());
        // Even counts average the middle two: samples 3, 5, 8, 10 give 6.5.
        double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        std::printf("  %*.*f", static_cast<int>(widths[i]), cols_[i].decimals, med);
      }
      std::printf("\n");
    }
    if (!legend_.empty()) std::printf("%s", legend_.c_str());
  }

 private:
  std::string title_;
  std::vector<Column> cols_;
  std::string legend_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<std::vector<double>>> samples_;
};

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // Nearest rank: q 0.5 over 5 values gives ceil(2.5) = 3, the third smallest; q 0 is clamped to
  // rank 1.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

}  // namespace aster::bench
