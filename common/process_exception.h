// General failure of the library and the proxy: a message composed with
// operator<<, returned whole by what().
#pragma once

#include "composed_exception.h"

class process_exception : public composed_exception<process_exception> {
public:
    using composed_exception::composed_exception;
};
