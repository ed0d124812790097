#pragma once
// The ZELKORA_DEBUG switch: on when the variable is set to valid UTF-8 (the empty
// value included). Read once per process, so every module sees the same answer.

namespace zelkora {

bool debug_enabled();

}  // namespace zelkora
