// Starts OpenSSL for this process without reading any configuration file.
// Whoever can write OpenSSL's configuration (its OPENSSLDIR, or the file named
// by OPENSSL_CONF) could otherwise load a provider module of their own or
// change what a TLS context trusts; these programs and libraries need nothing
// from such a file. Call before any other OpenSSL function: the first
// initialisation of a process decides.
#pragma once

#include <cstdint>

// Extra OPENSSL_INIT_* options (OPENSSL_INIT_NO_ATEXIT, say) take effect only
// on the process's first call. Raises process_exception when OpenSSL cannot
// be started.
void startOpenSsl(std::uint64_t options = 0);
