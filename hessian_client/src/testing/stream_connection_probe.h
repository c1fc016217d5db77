// Tests look into a running stream connection: how much of the response
// being read has arrived and how large its buffer is. The look is taken on
// the connection's I/O thread, so it never races with the reading. Tests only.
#pragma once

#include "mutex.h"
#include "stream_dispatch_conn.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>

namespace hessiancln {

class CStreamConnectionProbe {
public:
    struct CResponseBuffer {
        std::size_t received = 0;  // bytes of the current response in the buffer
        std::size_t capacity = 0;  // bytes the buffer holds allocated
    };

    // False when the connection has failed or its I/O thread does not answer
    // within ten seconds.
    static bool responseBuffer(CSingleStreamDispatcherConnection& connection, CResponseBuffer& out) {
        auto answer = std::make_shared<std::promise<CResponseBuffer>>();
        std::future<CResponseBuffer> result = answer->get_future();
        {
            // As the connection does: work is posted only while not failed.
            CMutexLock lock(connection.m_mtxState);
            if (connection.m_bFailed)
                return false;
            boost::asio::post(connection.m_ioContext, [&connection, answer] {
                answer->set_value({connection.m_nResponseReceived, connection.m_sResponseBuff.capacity()});
            });
        }
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return false;
        try {
            out = result.get();
        } catch (const std::future_error&) {  // dropped by a stopping connection
            return false;
        }
        return true;
    }
};

}  // namespace hessiancln
