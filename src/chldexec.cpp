#include "chldexec.h"

#include "data_pipe_accessor.h"
#include "oper_handlers.h"
#include "pipe_protocol.h"
#include "session/commander_operations.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <syslog.h>

namespace {

const int kPipeBytes = 1 << 20;

// A whole transfer block fits in a pipe of 1 MiB, so a block crosses it with
// one write and one read instead of a wake-up per 64 KiB. Where the system
// refuses the size the pipe simply stays as it is.
void widenPipe(int descriptor) {
#ifdef F_SETPIPE_SZ
    ::fcntl(descriptor, F_SETPIPE_SZ, kPipeBytes);
#endif
}

}  // namespace

void CExec_PerformRequests(int readDescriptor, int writeDescriptor, int keepAliveMs) {
    widenPipe(readDescriptor);
    widenPipe(writeDescriptor);
    CDataPipeAccessor pipe(readDescriptor, writeDescriptor);
    ::syslog(LOG_ERR, "INFO:CExec_PerformRequests");
    for (;;) {
        int ready = pipe.pollRead(keepAliveMs);
        if (ready < 0)
            break;
        if (ready == 0) {
            sbt->keepAlive();
            continue;
        }
        char code = 0;
        if (pipe.read_char(code) <= 0)
            break;
        const unsigned char operation = static_cast<unsigned char>(code);
        if (operation == pipe_protocol::kTerminate) {
            delete sbt;
            sbt = nullptr;
            break;
        }
        OperationHandler handler = findOperation(operation);
        if (handler == nullptr) {
            sbt->trace("SbtProxy::Unknown operation:" + std::to_string(static_cast<int>(static_cast<signed char>(code))));
            delete sbt;
            sbt = nullptr;
            std::exit(-1);
        }
        handler(pipe);
    }
}
