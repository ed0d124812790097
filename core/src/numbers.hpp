#pragma once
// The shortest round-trip text of a double, in the one layout the whole core
// writes: shortest digits, plain decimal (with ".0" for whole values) inside a
// range, exponent form ("1e16", "1.5e-7") outside it; "NaN", "inf", "-inf".

#include <string>

namespace zelkora {

// Plain decimal when 10^smallest_plain_exponent <= |value| < 1e16, and for zero.
std::string shortest_number(double value, int smallest_plain_exponent);

// The same digits in the layout of pretty-printed answers: plain decimal when
// 1e-4 <= |value| < 1e15 (and for zero), else "1e+15", "1.5e-07", "1e+100".
std::string shortest_number_pretty_layout(double value);

}  // namespace zelkora
