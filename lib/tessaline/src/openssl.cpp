// Prepares the crypto library for use from several threads, once per process.
#include "tessaline/openssl.hpp"

#include <openssl/crypto.h>

#if OPENSSL_VERSION_NUMBER < 0x10100000L
#include <pthread.h>

#include <memory>
#endif

namespace zq::korvalis::tessaline::openssl {

namespace {

#if OPENSSL_VERSION_NUMBER < 0x10100000L
// The library asks for a table of locks and a thread id before it is used from several
// threads; the table lives until the process exits.
class OpenSSLInit {
public:
    OpenSSLInit() : nlocks(CRYPTO_num_locks()), lock_cs(std::make_unique<pthread_mutex_t[]>(nlocks)) {
        for (size_t i = 0; i < nlocks; ++i)
            pthread_mutex_init(&lock_cs[i], nullptr);
        table = this;
        CRYPTO_set_id_callback(pthreads_thread_id);
        CRYPTO_set_locking_callback(pthreads_locking_callback);
    }

    ~OpenSSLInit() {
        CRYPTO_set_locking_callback(nullptr);
        for (size_t i = 0; i < nlocks; ++i)
            pthread_mutex_destroy(&lock_cs[i]);
    }

private:
    static unsigned long pthreads_thread_id() { return static_cast<unsigned long>(pthread_self()); }

    static void pthreads_locking_callback(int mode, int type, char const*, int) {
        if (mode & CRYPTO_LOCK)
            pthread_mutex_lock(&table->lock_cs[type]);
        else
            pthread_mutex_unlock(&table->lock_cs[type]);
    }

    static inline OpenSSLInit* table = nullptr;
    size_t nlocks;
    std::unique_ptr<pthread_mutex_t[]> lock_cs;
};
#else
struct OpenSSLInit {
    OpenSSLInit() { OPENSSL_init_crypto(0, nullptr); }
};
#endif

}  // namespace

Init::Init() {
    static OpenSSLInit const once;
    (void)once;
}

}  // namespace zq::korvalis::tessaline::openssl
