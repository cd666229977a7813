// The plain mutex, its guard and the atomic 16-bit increment and decrement the hardware pipelines use.
#include "tessaline/hw/msdkmutex.hpp"

namespace {

// Wraps a pthread mutex for the Media SDK code, together with a scoped guard, sequentially
// consistent 16-bit counters and a lookup from plug-in type and codec to plug-in identifier. The
// guard takes the mutex in its constructor and gives it back in its destructor. Its own flag
// records whether it holds the mutex, so an early Unlock is not repeated at the end of the scope.
struct msdkPluginDesc {
    mfxPluginType type;
    mfxU32 codecid;
    msdkPluginUID uid;
    char const* name;
};

// The identifiers under which the Media SDK runtime publishes its HEVC plug-ins.
msdkPluginDesc const g_msdk_supported_plugins[] = {
    {MFX_PLUGINTYPE_VIDEO_DECODE,
     MFX_CODEC_HEVC,
     {{0x15, 0xdd, 0x93, 0x68, 0x25, 0xad, 0x47, 0x5e, 0xa3, 0x4e, 0x35, 0xf3, 0xf5, 0x42, 0x17, 0xa6}},
     "Media SDK HEVC Decoder Plug-in"},
    {MFX_PLUGINTYPE_VIDEO_ENCODE,
     MFX_CODEC_HEVC,
     {{0x2f, 0xca, 0x99, 0x74, 0x9f, 0xdb, 0x49, 0xae, 0xb1, 0x21, 0xa5, 0xb6, 0x3e, 0xf5, 0x68, 0xf7}},
     "Media SDK HEVC Encoder Plug-in"},
};

}  // namespace

// Returns the value after the step, so a caller sees its own result even when other threads count
// too; 65535 wraps to 0.
mfxU16 msdk_atomic_inc16(volatile mfxU16* pVariable) {
    return static_cast<mfxU16>(__atomic_add_fetch(pVariable, 1, __ATOMIC_SEQ_CST));
}

mfxU16 msdk_atomic_dec16(volatile mfxU16* pVariable) {
    return static_cast<mfxU16>(__atomic_sub_fetch(pVariable, 1, __ATOMIC_SEQ_CST));
}

MSDKMutex::MSDKMutex() : m_bInitialized(pthread_mutex_init(&m_mutex, nullptr) == 0) {}

MSDKMutex::~MSDKMutex() {
    if (m_bInitialized)
        pthread_mutex_destroy(&m_mutex);
}

mfxStatus MSDKMutex::Lock() {
    if (!m_bInitialized)
        return MFX_ERR_NONE;
    return pthread_mutex_lock(&m_mutex) == 0 ? MFX_ERR_NONE : MFX_ERR_UNKNOWN;
}

mfxStatus MSDKMutex::Unlock() {
    if (!m_bInitialized)
        return MFX_ERR_NONE;
    return pthread_mutex_unlock(&m_mutex) == 0 ? MFX_ERR_NONE : MFX_ERR_UNKNOWN;
}

int MSDKMutex::Try() {
    return m_bInitialized && pthread_mutex_trylock(&m_mutex) == 0 ? 1 : 0;
}

AutomaticMutex::AutomaticMutex(MSDKMutex& mutex) : m_pMutex(&mutex) {
    Lock();
}

AutomaticMutex::~AutomaticMutex() {
    Unlock();
}

void AutomaticMutex::Lock() {
    if (m_bLocked)
        return;
    // A free mutex is taken without waiting; a 0 from Try leads to the blocking Lock.
    if (!m_pMutex->Try())
        m_pMutex->Lock();
    m_bLocked = true;
}

void AutomaticMutex::Unlock() {
    if (!m_bLocked)
        return;
    m_pMutex->Unlock();
    m_bLocked = false;
}

// Both type and codec must match, since HEVC has a decoder row and an encoder row. The result
// points into the constant table and is not the caller's to free; null means no row fits.
msdkPluginUID const* msdkGetPluginUID(mfxPluginType type, mfxU32 codecid) {
    for (auto const& p : g_msdk_supported_plugins)
        if (p.type == type && p.codecid == codecid)
            return &p.uid;
    return nullptr;
}
