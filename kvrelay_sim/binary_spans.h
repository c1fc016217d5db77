// Zero-copy forms of the Hessian binary value for the two bulk paths: the
// block argument of a call is read as spans pointing into the received body,
// and a reply's binary value is filled straight from a piece file. Both take
// the chunk layout and the error messages from the serializer's binary chunk
// walker and planner; neither ever copies the data itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

namespace kvrelay {

// Reads one binary value at the cursor as spans into the input; moves the
// cursor past it only on success. Throws hessianser::serialize_exception.
void readBinarySpans(std::vector<struct iovec>& spans, const void*& data, unsigned int& len);

// Appends a binary value of `count` bytes read from `fd` at `offset`.
// Returns false (with `out` as it was) when the file gives fewer bytes.
bool appendBinaryFromFile(int fd, off_t offset, std::size_t count, std::string& out);

}  // namespace kvrelay
