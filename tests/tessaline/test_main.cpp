// The engine's sources read on pools that live as long as the process, and a worker may
// still be busy with a test's input when the tests end. Like the tessaline program, the
// test program then ends without destroying static objects under it.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "scratchdir.hpp"
#include "utility/logger.hpp"

#ifdef TESSALINE_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int const status = RUN_ALL_TESTS();
#ifdef TESSALINE_SANITIZED
    // Leaks are otherwise looked for at exit, which is skipped.
    __lsan_do_leak_check();
#endif
    tessaline_test::remove_children_folders();
    std::cout.flush();
    std::fflush(nullptr);
    utility::logger::flush();
    std::_Exit(status);
}
