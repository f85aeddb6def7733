// The test programs of the emulated FT2232 need umockdev's preload library loaded before
// anything else: they start themselves again with it, so they run the same from CTest, from
// test discovery and by hand.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "emu/preload.h"

int main(int argc, char** argv) {
    std::string error;
    if (!vmx::emu::ReexecWithPreload(argv, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
