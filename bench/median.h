// The median of a benchmark's timed runs (the upper one of an even count): each side of a
// comparison is run several times, interleaved with its peer, and the middle run is reported.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace bench
