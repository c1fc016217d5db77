// Tests look into a running stream connection: how much of the response
// being read has arrived and how large its buffer is, and they can make its
// socket refuse further writes. Each look is taken on the connection's I/O
// thread, so it never races with the reading or writing. Tests only.
#pragma once

#include "mutex.h"
#include "stream/stream_dispatch_conn.h"

#include <boost/asio/ip/tcp.hpp>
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
        return onIoThread(connection, out, [&connection] {
            return CResponseBuffer{connection.m_responseReader.received(), connection.m_responseReader.capacity()};
        });
    }

    // Shuts the sending side of the connection's socket down: its next write
    // fails while reading goes on. False as above, or when the socket would
    // not shut down.
    static bool shutdownSending(CSingleStreamDispatcherConnection& connection) {
        bool done = false;
        return onIoThread(connection, done,
                          [&connection] {
                              // The transport offers a read-only view of its socket.
                              auto& socket =
                                  const_cast<boost::asio::ip::tcp::socket&>(connection.m_pConnection->tcpSocket());
                              boost::system::error_code ec;
                              socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
                              return !ec;
                          }) &&
               done;
    }

private:
    // Runs look on the I/O thread and stores its result in out.
    template <typename Result, typename Look>
    static bool onIoThread(CSingleStreamDispatcherConnection& connection, Result& out, Look look) {
        auto answer = std::make_shared<std::promise<Result>>();
        std::future<Result> result = answer->get_future();
        {
            // As the connection does: work is posted only while not failed.
            CMutexLock lock(connection.m_mtxState);
            if (connection.m_bFailed)
                return false;
            boost::asio::post(connection.m_ioContext, [answer, look] { answer->set_value(look()); });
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
