// The order statistics the figures are made of.
#ifndef BENCH_STATISTICS_H
#define BENCH_STATISTICS_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// 0 for no values.
inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The value below which `percent` of the values lie (nearest rank); 0 for no values.
inline double Percentile(std::vector<double> values, int percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

}  // namespace bench

#endif
