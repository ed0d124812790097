#pragma once
// The shortest round-trip text of a double, in the one layout the whole core
// writes: shortest digits, plain decimal (with ".0" for whole values) inside a
// range, exponent form ("1e16", "1.5e-7") outside it; "NaN", "inf", "-inf".

#include <initializer_list>
#include <string>

namespace zelkora {

// Plain decimal when 10^smallest_plain_exponent <= |value| < 1e16, and for zero.
std::string shortest_number(double value, int smallest_plain_exponent);

// The same digits in the layout of pretty-printed answers: plain decimal when
// 1e-4 <= |value| < 1e15 (and for zero), else "1e+15", "1.5e-07", "1e+100".
std::string shortest_number_pretty_layout(double value);

// The decimals of a value as its shortest round-trip text writes it: 405.45 → 2,
// 12.0 → 0, 1.5e-7 → 8. Not finite: 0.
int decimals_of(double value);

// A value worked out from others that were themselves rounded: rounded to the
// fewest decimals (at most 12) that stay within `uncertainty` of it; as it is
// when not finite or uncertainty is not positive.
double round_within(double value, double uncertainty);

// A price worked out from other prices (a fill's price from an order's average
// price before and after it), whose working multiplies the sources' rounding by
// `magnification`. A source written with more decimals than a price has (four)
// is a rounded quotient, and its rounding would show as digits of the result
// (405.44999867 for a fill at 405.45): the result keeps only the decimals the
// sources vouch for. Sources with four decimals or fewer are taken as exact, and
// only the residue of binary arithmetic goes (13.125 stays).
double round_derived_price(double price, std::initializer_list<double> sources, double magnification);

}  // namespace zelkora
