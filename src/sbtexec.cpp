// Start-up of the proxy program that the SBT library runs for each session:
// keeps its memory out of core dumps (it holds the KV-Relay password at
// log-on), saves the two pipe descriptors the library handed over, points
// standard input and output elsewhere, sets signal dispositions and runs the
// request loop; at a normal end it removes its output file if nothing was
// written there. It reads no arguments and no environment.

#include "chldexec.h"
#include "openssl_setup.h"
#include "proxy_log.h"
#include "proxy_output_file.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#ifndef VQK_KEEPALIVE_MS
#define VQK_KEEPALIVE_MS 120000
#endif

namespace {

void ignoreHandler(int signalNumber) {
    ::signal(signalNumber, &ignoreHandler);
}

// Moves opened onto descriptor.
bool move_descriptor(int opened, int descriptor) {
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

// Opens path with flags (permission bits 0600) onto descriptor.
bool redirect_descriptor(int descriptor, const char* path, int flags) {
    int opened = ::open(path, flags, 0600);
    if (opened < 0) {
        InitError("Failed to redirect - create failed");
        return false;
    }
    return move_descriptor(opened, descriptor);
}

// Standard output goes to a new output file (see proxy_output_file.h), or to
// /dev/null when none can be made: the file never keeps a session from
// running. Returns the file's path, empty for /dev/null; false only when
// standard output could be pointed nowhere away from the reply pipe.
bool redirect_output(std::string& path) {
    const CProxyOutputFile output = openProxyOutputFile(::getpid());
    if (output.descriptor < 0) {
        ::syslog(LOG_ERR, "INFO:MAIN No output file could be made in /tmp (%s); the output goes to /dev/null",
                 std::strerror(errno));
    } else if (move_descriptor(output.descriptor, 1)) {
        path = output.path;
        ::syslog(LOG_ERR, "INFO:MAIN Output file %s", path.c_str());
        return true;
    } else {
        ::unlink(output.path.c_str());
    }
    path.clear();
    return redirect_descriptor(1, "/dev/null", O_WRONLY);
}

// Keeps the password out of core dumps, and other processes of the same user
// from reading this one's memory.
void forbidCoreDumps() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        ::syslog(LOG_ERR, "Failed to make the process non-dumpable: %s", std::strerror(errno));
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
    forbidCoreDumps();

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
    std::string outputPath;
    if (!redirect_output(outputPath))
        return -1;

    // Descriptor 2 stays as inherited from the library's process.
    CExec_PerformRequests(requestPipe, replyPipe, VQK_KEEPALIVE_MS);

    // A normal end: an output file that stayed empty is only litter.
    std::cout.flush();
    std::fflush(stdout);
    if (!outputPath.empty())
        removeOutputFileIfEmpty(outputPath, 1);
    return 0;
}
