// Completion condition for asio's async_read and async_write that offers each
// system call everything still left, where asio's default offers at most
// 64 KiB: a frame's runs go out as one gathered write and a large read takes
// what the socket holds.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <limits>

namespace hessiancln {

struct CWholeBuffer {
    std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

}  // namespace hessiancln
