// The plain mutex, its guard and the atomic 16-bit increment and decrement the hardware pipelines use.
#pragma once

// The lock and counters that the hardware pipelines share between threads: a mutex with
// a scoped holder, atomic 16-bit counters for the lock counts of surfaces handed from one
// pipeline to another, and the identifiers of the Media SDK plug-ins a codec needs.

#include <pthread.h>

#include <mfxplugin.h>
#include <mfxvideo.h>

// Adds or subtracts 1 in one atomic step, wrapping modulo 65536; returns the new value.
mfxU16 msdk_atomic_inc16(volatile mfxU16* pVariable);
mfxU16 msdk_atomic_dec16(volatile mfxU16* pVariable);

// A plain (not recursive) mutex. When it cannot be made, locking it succeeds and holds
// nothing.
class MSDKMutex {
public:
    MSDKMutex();
    ~MSDKMutex();
    MSDKMutex(MSDKMutex const&) = delete;
    MSDKMutex& operator=(MSDKMutex const&) = delete;

    // MFX_ERR_UNKNOWN when the system call fails.
    mfxStatus Lock();
    mfxStatus Unlock();
    // 1 when the mutex was free and is now held, else 0.
    int Try();

private:
    bool m_bInitialized = false;
    pthread_mutex_t m_mutex;
};

// Holds a mutex from construction to destruction, or between Lock and Unlock.
class AutomaticMutex {
public:
    explicit AutomaticMutex(MSDKMutex& mutex);
    ~AutomaticMutex();
    AutomaticMutex(AutomaticMutex const&) = delete;
    AutomaticMutex& operator=(AutomaticMutex const&) = delete;

    void Lock();
    void Unlock();

private:
    MSDKMutex* m_pMutex;
    bool m_bLocked = false;
};

// The 16 bytes that name a plug-in, also readable as the SDK's mfxPluginUID.
union msdkPluginUID {
    mfxU8 raw[16];
    mfxPluginUID mfx;
};

// The plug-in that decodes (MFX_PLUGINTYPE_VIDEO_DECODE) or encodes
// (MFX_PLUGINTYPE_VIDEO_ENCODE) a codec, or null when the runtime needs none for it.
msdkPluginUID const* msdkGetPluginUID(mfxPluginType type, mfxU32 codecid);
