// What can go wrong, one exit status each, so that scripts can tell the cases apart.
#pragma once

#include <stdexcept>
#include <string>

namespace rtcctl {

enum class Exit : int {
    kOk = 0,
    kIo = 1,            // the port failed otherwise: not a serial port, in use, read/write error
    kUsage = 2,         // the command line is wrong
    kPortMissing = 3,   // no such port
    kPermission = 4,    // the port may not be opened by this user
    kNoReply = 5,       // nothing came back within the time-out
    kBadReply = 6,      // something came back, but not what the command expects
    kRefused = 7,       // the board answered "NG"
    kDateRange = 8,     // a date the board cannot take; nothing was sent
    kInterrupted = 130  // stopped by a signal before it was done
};

struct Failure : std::runtime_error {
    Failure(Exit code, const std::string& message) : std::runtime_error(message), code(code) {}
    Exit code;
};

}  // namespace rtcctl
