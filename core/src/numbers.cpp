/*
 * Writes doubles as their shortest round-trip text and rounds values that were worked out from
 * others. std::to_chars supplies the digits and shortest_number_laid_out places the point, so both
 * public writers share the digits and differ only in limits and exponent style.
 * round_derived_price asks decimals_of how finely its sources were written and from that chooses
 * the uncertainty it hands to round_within.
 */
#include "numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zelkora {

namespace {

// Plain decimal when 10^smallest_plain_exponent <= |value| < 10^plain_limit_exponent.
std::string shortest_number_laid_out(double value, int smallest_plain_exponent, int plain_limit_exponent,
                                     bool signed_two_digit_exponent) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    std::string out;
    // signbit also catches negative zero, which value < 0 would miss, so -0.0 comes out as "-0.0".
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return out;
    }

    // Shortest round-trip digits in scientific form, e.g. "1.234e+33".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

    // value = 0.digits * 10^kk, i.e. 10^(kk-1) <= value < 10^kk.
    const int length = static_cast<int>(digits.size());
    // For 1234.5 the digits are "12345", exp10 is 3, kk is 4 and k is -1: the second branch puts
    // the point after four digits.
    const int kk = exp10 + 1;
    const int k = kk - length;  // value = digits * 10^k

    // A whole number: 1200 has digits "12" and k = 2, giving "1200.0".
    if (k >= 0 && kk <= plain_limit_exponent) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= plain_limit_exponent) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (exp10 >= smallest_plain_exponent && kk <= 0) {
        // For 0.00015, exp10 is -4 and kk is -3: three zeros, then "15".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        if (signed_two_digit_exponent) {
            out.push_back(exp10 < 0 ? '-' : '+');
            const int magnitude = std::abs(exp10);
            if (magnitude < 10) out.push_back('0');
            out += std::to_string(magnitude);
        } else {
            out += std::to_string(exp10);
        }
    }
    return out;
}

}  // namespace

std::string shortest_number(double value, int smallest_plain_exponent) {
    return shortest_number_laid_out(value, smallest_plain_exponent, 16, false);
}

std::string shortest_number_pretty_layout(double value) { return shortest_number_laid_out(value, -4, 15, true); }

int decimals_of(double value) {
    if (!std::isfinite(value) || value == 0) return 0;
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    // "d.ddde±x": the digits after the point, moved by the exponent.
    const std::size_t e = text.find('e');
    const std::size_t point = text.find('.');
    const int fraction = point == std::string_view::npos || point > e ? 0 : static_cast<int>(e - point - 1);
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // std::from_chars takes no leading plus; left in, it would fail and leave exponent at 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // 1.25e+01 gives 2 - 1 = 1 decimal; 1.2e+03 gives -2, which is raised to 0.
    return std::max(0, fraction - exponent);
}

double round_within(double value, double uncertainty) {
    // Written as a negated comparison so that a NaN uncertainty also returns the value unchanged.
    if (!std::isfinite(value) || !(uncertainty > 0)) return value;
    // Counting up makes the first hit the shortest: 0.30000000000000004 within 1e-12 fails at 0
    // decimals and stops at 0.3.
    for (int decimals = 0; decimals <= 12; ++decimals) {
        const double scale = std::pow(10.0, decimals);
        const double rounded = std::round(value * scale) / scale;
        if (std::abs(rounded - value) <= uncertainty) return rounded;
    }
    return value;
}

double round_derived_price(double price, std::initializer_list<double> sources, double magnification) {
    // A price has at most four decimals (a hundredth of a cent).
    constexpr int kPriceDecimals = 4;
    int decimals = 0;
    for (const double source : sources) decimals = std::max(decimals, decimals_of(source));
    if (decimals <= kPriceDecimals) return round_within(price, std::abs(price) * 1e-12);
    // Half a unit of the finest source's last decimal, magnified. With 8 decimals and a
    // magnification of 300 that is 1.5e-6, enough to take 405.44999867 to 405.45.
    return round_within(price, 0.5 * std::pow(10.0, -decimals) * std::abs(magnification));
}

}  // namespace zelkora
