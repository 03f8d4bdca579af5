#pragma once
// A small driver for side-by-side figures: both sides get the same
// time-based warm-up, then run interleaved for a number of rounds; the
// driver prints each side's median time per item and the ratio of the two
// (min and median over the rounds). On a shared, noisy machine only the
// ratio means much.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace mervolant {
namespace bench {

inline double secondsOf(const std::chrono::steady_clock::duration& d) {
  return std::chrono::duration<double>(d).count();
}

template <class F>
double timeOnce(F& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return secondsOf(std::chrono::steady_clock::now() - start);
}

template <class F>
void warmUp(F& f, double seconds) {
  auto start = std::chrono::steady_clock::now();
  do {
    f();
  } while (secondsOf(std::chrono::steady_clock::now() - start) < seconds);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `measured` and `baseline` each do the work once for `items` items.
template <class A, class B>
void compare(const char* name, double items, A measured, B baseline, int rounds = 11, double warmSeconds = 0.2) {
  warmUp(measured, warmSeconds);
  warmUp(baseline, warmSeconds);
  std::vector<double> a, b, ratio;
  for (int i = 0; i < rounds; ++i) {
    double ta = timeOnce(measured);
    double tb = timeOnce(baseline);
    a.push_back(ta);
    b.push_back(tb);
    ratio.push_back(ta / tb);
  }
  std::printf("%-44s %10.2f ns/item  baseline %10.2f ns/item  ratio min %6.2f median %6.2f\n", name,
              median(a) * 1e9 / items, median(b) * 1e9 / items, *std::min_element(ratio.begin(), ratio.end()),
              median(ratio));
  std::fflush(stdout);
}

} // namespace bench
} // namespace mervolant
