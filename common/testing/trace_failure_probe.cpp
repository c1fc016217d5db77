// Test program of the Windows build: writes one trace entry to the path given
// as its argument, which must fail, and prints the trace exception's text.
// The system's own failure reporter is in place, so the failure goes to the
// event log (Wine prints what it is given on its debug channels).
#include "tracing.h"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: trace_failure_probe TRACE_FILE\n";
        return 2;
    }
    try {
        file_trace(argv[1], true) << "probe" << trace::flush;
    } catch (const trace_exception& e) {
        std::cout << e.what() << std::endl;
        return 0;
    }
    std::cerr << "the trace entry was written\n";
    return 1;
}
