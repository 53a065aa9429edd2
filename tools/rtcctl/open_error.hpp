// The words for a port that cannot be opened, from the errno of open().
#pragma once

#include <string>

#include "failure.hpp"

namespace rtcctl {

struct OpenError {
    Exit code;
    std::string message;
};

// `group` is the group that owns the device node, empty if unknown.
OpenError describe_open_error(const std::string& path, int err, const std::string& group);

}  // namespace rtcctl
