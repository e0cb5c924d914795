// What the benchmarks share for their figures: median and range of a sample,
// and the number formats of the tables.
#pragma once

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace report {

struct Stats {
    double median = 0, min = 0, max = 0;
};

inline Stats statsOf(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

inline std::string fixed(double value, int decimals = 0)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

// "12.3 (11.9-14.0)"
inline std::string cell(const Stats &s, int decimals = 1)
{
    return fixed(s.median, decimals) + " (" + fixed(s.min, decimals) + "-" + fixed(s.max, decimals) + ")";
}

inline std::string json(const Stats &s, int decimals = 1)
{
    return "{\"median\": " + fixed(s.median, decimals) + ", \"min\": " + fixed(s.min, decimals) +
           ", \"max\": " + fixed(s.max, decimals) + "}";
}

inline std::string withSeparators(long long n)
{
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace report
