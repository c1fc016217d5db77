// Serves one Hessian call: finds the object named by the URL's path, reads
// the method, lets the object perform it, and writes the reply or a fault.
// Transport-neutral and thread-safe; never throws for a bad call, which
// always becomes a fault reply.
#pragma once

#include <string>

#include "binary_preview.h"
#include "sim_context.h"

namespace kvrelay {

class CCallProcessor {
public:
    // Registers the entry object at "/private".
    explicit CCallProcessor(CSimContext& context);

    // Appends the Hessian reply for the call in `body` to `out`. A preview of
    // the body's block argument, when given, is used instead of reading the
    // block again. An injected fault (--fault-call) that the processor cannot
    // perform itself is returned for the transport: close or crc; otherwise
    // none.
    EFaultAction process(const std::string& url, const void* body, unsigned int len, std::string& out,
                 const CBinaryPreview* preview = nullptr);

private:
    // Counts the call for --fault-call and performs what the processor can:
    // a fault (thrown as call_fault), stopping or killing the server. `note`
    // receives the call log's remark on the injected fault.
    EFaultAction inject(const std::string& path, const std::string& method, std::string& note);

    CSimContext& m_context;
};

// Splits "scheme://authority/path" into "scheme://authority" and "/path"
// (path "/" when absent). False for a URL without a scheme.
bool splitUrl(const std::string& url, std::string& base, std::string& path);

}  // namespace kvrelay
