#pragma once

#include <memory>

#include <gtest/gtest.h>

namespace tessaline_test {

// One object for the whole test program, made at its first use and destroyed when the
// tests end. A static would not do: the program ends without destroying statics, and
// what these objects hold (folders, servers) must not outlive it.
template <class T>
T& program_wide() {
    struct Holder : testing::Environment {
        std::unique_ptr<T> object = std::make_unique<T>();
        void TearDown() override { object.reset(); }
    };
    // The test framework owns its environments and tears them down after the last test.
    static Holder* const holder =
        static_cast<Holder*>(testing::AddGlobalTestEnvironment(std::make_unique<Holder>().release()));
    return *holder->object;
}

}  // namespace tessaline_test
