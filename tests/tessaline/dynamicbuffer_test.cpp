// The byte buffers of outgoing RTMP bytes.
#include "tessaline/rtmp/dynamicbuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(DynamicBuffer, CreateIsZeroFilled) {
    auto b = DynamicBuffer::create(16);
    auto d = b->data();
    ASSERT_EQ(d.size, 16u);
    EXPECT_TRUE(std::all_of(d.data, d.data + d.size, [](unsigned char c) { return c == 0; }));
}

TEST(DynamicBuffer, EmptyReportsNothing) {
    // The buffer is gone after this line, so only the pointer's value and the size are looked at.
    auto d = DynamicBuffer::create(0)->data();
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.size, 0u);
}

TEST(DynamicBuffer, CopyOutlivesItsSource) {
    IBuffer::sptr held;
    {
        // src dies with this scope, so a buffer that kept the pointer instead of the bytes would
        // dangle below.
        std::vector<unsigned char> src{1, 2, 3};
        held = DynamicBuffer::copy_of(src.data(), src.size());
    }
    auto d = held->data();
    ASSERT_EQ(d.size, 3u);
    EXPECT_EQ(d.data[2], 3);
}

}  // namespace
