// Prepares the crypto library for use from several threads, once per process.
#pragma once

namespace zq::korvalis::tessaline::openssl {

// Constructing one prepares the crypto library for use from several threads, once per
// process. OpenSSL 1.1 and later lock themselves; older ones get a lock table.
struct Init {
    Init();
};

}  // namespace zq::korvalis::tessaline::openssl
