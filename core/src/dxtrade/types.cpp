#include "dxtrade/types.hpp"
