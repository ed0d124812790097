#include "dxtrade/ws.hpp"
