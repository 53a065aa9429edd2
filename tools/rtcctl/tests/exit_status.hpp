// rtcctl's exit status against its codes, with what it printed when they differ.
#pragma once

#include <gtest/gtest.h>

#include "failure.hpp"

namespace rtcctl::testing {

inline int code(Exit e) {
    return static_cast<int>(e);
}

}  // namespace rtcctl::testing

#define EXPECT_EXIT_STATUS(o, e)                      \
    EXPECT_EQ((o).status, ::rtcctl::testing::code(e)) \
        << "stdout: " << (o).out << "\nstderr: " << (o).err
