#pragma once
// The shortest round-trip text of a double, in the one layout the whole core
// writes: shortest digits, plain decimal (with ".0" for whole values) inside a
// range, exponent form ("1e16", "1.5e-7") outside it; "NaN", "inf", "-inf".

#include <string>

namespace zelkora {

// Plain decimal when 10^smallest_plain_exponent <= |value| < 1e16, and for zero.
std::string shortest_number(double value, int smallest_plain_exponent);

}  // namespace zelkora
