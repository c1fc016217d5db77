// Start-up of the proxy program that the SBT library runs for each session:
// saves the two pipe descriptors the library handed over, points standard
// input and output elsewhere, sets signal dispositions and runs the request
// loop; at a normal end it removes its output file if nothing was written
// there. It reads no arguments and no environment.

#include "chldexec.h"
#include "openssl_setup.h"
#include "proxy_log.h"
#include "proxy_output_file.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <malloc.h>
#include <syslog.h>
#include <unistd.h>

#ifndef VQK_KEEPALIVE_MS
#define VQK_KEEPALIVE_MS 120000
#endif

namespace {

void ignoreHandler(int signalNumber) {
    ::signal(signalNumber, &ignoreHandler);
}

// Opens path with flags (permission bits 0600) onto descriptor.
bool redirect_descriptor(int descriptor, const char* path, int flags) {
    int opened = ::open(path, flags, 0600);
    if (opened < 0) {
        InitError("Failed to redirect - create failed");
        return false;
    }
    if (::dup2(opened, descriptor) < 0) {
        InitError("Failed to redirect - dup2 failed");
        ::close(opened);
        return false;
    }
    if (::close(opened) < 0) {
        InitError("Failed to redirect - original close failed");
        return false;
    }
    return true;
}

// Transfer blocks and the frames that carry them are a few MiB each and are
// allocated and freed for every block. Left to its defaults, malloc maps and
// unmaps each one, and every block then pays for page faults and zeroed
// pages. Kept in the heap, the freed memory is reused; the peak stays that of
// the blocks in flight.
void keepTransferBuffersInHeap() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

// OpenSSL is set up on the main thread before any connection thread starts,
// without reading a configuration file, and without its clean-up at exit:
// the process ends with the commander, and so a connection's I/O thread,
// still alive, and freeing OpenSSL's locks and tables under such a thread
// would be a use after free.
void setUpOpenSsl() {
    startOpenSsl(OPENSSL_INIT_NO_ATEXIT);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace

int main(int, char**) {
    keepTransferBuffersInHeap();
    setUpOpenSsl();
    openProxyLog();
    ::syslog(LOG_ERR, "INFO:MAIN Initialization");

    for (int signalNumber : {SIGPIPE, SIGHUP, SIGALRM, SIGUSR1, SIGUSR2})
        ::signal(signalNumber, &ignoreHandler);

    int requestPipe = ::dup(0);
    if (requestPipe < 0) {
        InitError("Failed to create input file descriptor");
        return -1;
    }
    if (!redirect_descriptor(0, "/dev/null", O_RDONLY))
        return -1;

    int replyPipe = ::dup(1);
    if (replyPipe < 0) {
        InitError("Failed to create output file descriptor");
        return -1;
    }
    // O_NOFOLLOW: a link planted at this predictable name must not redirect
    // the output anywhere else.
    const std::string outputPath = proxyOutputFilePath(::getpid());
    if (!redirect_descriptor(1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW))
        return -1;

    // Descriptor 2 stays as inherited from the library's process.
    CExec_PerformRequests(requestPipe, replyPipe, VQK_KEEPALIVE_MS);

    // A normal end: an output file that stayed empty is only litter.
    std::cout.flush();
    std::fflush(stdout);
    removeOutputFileIfEmpty(outputPath, 1);
    return 0;
}
