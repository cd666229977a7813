/*
 * Checks the threading primitives and the plugin lookup of the Media SDK layer. The counter tests
 * cover the returned value, the wrap at 16 bits and updates from two threads. The mutex tests
 * watch the lock from outside its scoped holder, by trying to take it, since its state cannot be
 * read directly.
 */
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tessaline/hw/msdkmutex.hpp"

namespace {

TEST(AtomicCounters, WrapAroundSixteenBits) {
    volatile mfxU16 counter = 0;
    // The call returns the new value, not the old one: 0 - 1 wraps to 65535.
    EXPECT_EQ(msdk_atomic_dec16(&counter), 65535);
    EXPECT_EQ(counter, 65535);
    EXPECT_EQ(msdk_atomic_inc16(&counter), 0);
    EXPECT_EQ(counter, 0);
}

TEST(AtomicCounters, LoseNoStepBetweenThreads) {
    volatile mfxU16 counter = 100;
    auto raise = [&] {
        for (int i = 0; i < 10000; ++i)
            msdk_atomic_inc16(&counter);
    };
    std::thread a(raise);
    std::thread b(raise);
    a.join();
    b.join();
    // 100 + 20000 = 20100 fits in 16 bits, so no wrap can hide a lost step. Both threads are
    // joined before the read.
    EXPECT_EQ(counter, static_cast<mfxU16>(100 + 20000));
}

// Another thread finds the mutex taken while the holder lives, and free afterwards.
TEST(AutomaticMutex, HoldsTheMutexUntilItGoes) {
    MSDKMutex mutex;
    // The probe gives back a lock it obtains, so asking does not change the answer to the next
    // question. Joining first makes got ready to read.
    auto try_elsewhere = [&] {
        int got = 0;
        std::thread([&] {
            got = mutex.Try();
            if (got)
                mutex.Unlock();
        }).join();
        return got;
    };
    {
        AutomaticMutex hold(mutex);
        EXPECT_EQ(try_elsewhere(), 0);
    }
    EXPECT_EQ(try_elsewhere(), 1);
}

TEST(AutomaticMutex, ReleasesOnceAfterAnEarlyUnlock) {
    MSDKMutex mutex;
    {
        AutomaticMutex hold(mutex);
        hold.Unlock();
        EXPECT_EQ(mutex.Try(), 1);
        // The mutex must be free again before hold is destroyed. Its destructor must then leave
        // the mutex alone, because Unlock was already called.
        EXPECT_EQ(mutex.Unlock(), MFX_ERR_NONE);
    }
    EXPECT_EQ(mutex.Try(), 1);
    // A second Try by the thread that holds the mutex fails, so the mutex is not recursive.
    EXPECT_EQ(mutex.Try(), 0);
    EXPECT_EQ(mutex.Unlock(), MFX_ERR_NONE);
}

TEST(PluginLookup, OnlyHevcNeedsAPlugin) {
    EXPECT_EQ(msdkGetPluginUID(MFX_PLUGINTYPE_VIDEO_DECODE, MFX_CODEC_AVC), nullptr);
    // Plugin type and codec must both match: HEVC alone is not enough for a VPP plugin.
    EXPECT_EQ(msdkGetPluginUID(MFX_PLUGINTYPE_VIDEO_VPP, MFX_CODEC_HEVC), nullptr);
    msdkPluginUID const* encoder = msdkGetPluginUID(MFX_PLUGINTYPE_VIDEO_ENCODE, MFX_CODEC_HEVC);
    ASSERT_NE(encoder, nullptr);
    mfxU8 const expected[16] = {0x2f, 0xca, 0x99, 0x74, 0x9f, 0xdb, 0x49, 0xae,
                                0xb1, 0x21, 0xa5, 0xb6, 0x3e, 0xf5, 0x68, 0xf7};
    EXPECT_EQ(std::memcmp(encoder->mfx.Data, expected, 16), 0);
    ASSERT_NE(msdkGetPluginUID(MFX_PLUGINTYPE_VIDEO_DECODE, MFX_CODEC_HEVC), nullptr);
    EXPECT_EQ(msdkGetPluginUID(MFX_PLUGINTYPE_VIDEO_DECODE, MFX_CODEC_HEVC)->raw[0], 0x15);
}

}  // namespace
