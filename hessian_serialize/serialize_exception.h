// Failure of encoding or decoding the Hessian wire format. The message is
// composed with operator<< and returned whole by what().
#pragma once

#include "composed_exception.h"

namespace hessianser {

class serialize_exception : public composed_exception<serialize_exception> {
public:
    using composed_exception::composed_exception;
};

}  // namespace hessianser
