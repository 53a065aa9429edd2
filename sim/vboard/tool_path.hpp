// Where the host client that goes with this vboard is, so that what vboard suggests can be
// typed as it stands.
#pragma once

#include <string>

namespace vboard {

// How to call rtcctl from the current directory: `rtcctl` when the one on PATH is the one
// beside this program, else its path (relative when it lies below the current directory).
// Beside means installed in the same directory, or in the build tree this vboard was built
// in. Empty when neither exists.
std::string rtcctl_command();

// The directory with the board's page: share/vboard/page beside an installed vboard (PREFIX/bin),
// else `built_in` (the source tree this vboard was built from).
std::string page_root(const std::string& built_in);

}  // namespace vboard
