#pragma once
// The core's progress and debug lines on standard error, where a trader and
// the scripts around the program look for them.

namespace zelkora::cli {

// Installs the sink: each piece the core hands over (already escaped for the
// terminal) in one write, flushed at once, so a progress line shows before the
// run waits on the network.
void install_stderr_log();

}  // namespace zelkora::cli
