// The steps every reply decoder of the client shares: the reply start, a
// fault in either place (raised as invoke_exception), and the optional null
// of a method without a result. Reads only within the count it is given.
#pragma once

namespace hessiancln {

// How a received fault is worded in the raised invoke_exception.
enum class FaultWording {
    MessageOnly,    // the fault message alone
    CodeAndMessage  // "Fault: " code " (" message ")"
};

// Reads the reply start unless the reply begins with a fault; then, if the
// cursor is at a fault, reads it and raises invoke_exception. Malformed input
// raises serialize_exception.
void openReply(const void*& data, unsigned int& len, FaultWording wording);

// Skips a null when more than one byte remains and the next one is 'N'.
void skipOptionalNull(const void*& data, unsigned int& len);

}  // namespace hessiancln
