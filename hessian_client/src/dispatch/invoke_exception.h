// Failure of a remote invocation: a fault returned by the KV-Relay or a
// transport's own failure. The message is composed with operator<< and
// returned whole by what().
#pragma once

#include "composed_exception.h"

namespace hessiancln {

class invoke_exception : public composed_exception<invoke_exception> {
public:
    using composed_exception::composed_exception;
};

}  // namespace hessiancln
