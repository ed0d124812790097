#include "dxtrade/reassembly.hpp"
