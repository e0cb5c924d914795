// What the benchmarks share for their figures: median and range of a sample,
// and the number formats of the tables.
#pragma once

#include <algorithm>
#include <iomanip>
#include <random>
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

// The damaged variants of one good file's bytes: cut off at fifteen points,
// and thirty copies with four bytes changed at random.
inline std::vector<std::string> damagedCopies(const std::string &good, std::mt19937 &random)
{
    std::vector<std::string> variants;
    for (int cut = 1; cut < 16; ++cut)
        variants.push_back(good.substr(0, good.size() * cut / 16));
    std::uniform_int_distribution<std::size_t> where(0, good.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int flip = 0; flip < 30; ++flip) {
        std::string changed = good;
        for (int n = 0; n < 4; ++n)
            changed[where(random)] = static_cast<char>(byte(random));
        variants.push_back(changed);
    }
    return variants;
}

}  // namespace report
