// One framed-stream connection (plain TCP or TLS): reads "@REQ" frames one
// after another, serves each call as soon as its frame is whole, and queues
// the "@RSP" answers, which go out in the order the calls arrived while
// reading goes on. Everything runs on the connection's strand; a bad frame
// closes this connection only, and the server keeps serving the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "call_processor.h"
#include "frame_codec.h"
#include "sim_context.h"

namespace kvrelay {

using CTcpSocket = boost::asio::ip::tcp::socket;
using CTlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

template <class Stream>
class CStreamConnection : public std::enable_shared_from_this<CStreamConnection<Stream>> {
public:
    CStreamConnection(Stream&& stream, CSimContext& context, CCallProcessor& processor);
    // Starts the TLS handshake (TLS only) and the first read.
    void start();

private:
    void readHead();
    void onHead(const boost::system::error_code& ec);
    void onUrl(const boost::system::error_code& ec);
    void onBody(const boost::system::error_code& ec);
    void serveFrame();
    void enqueue(std::string&& bytes);
    void writeNext();
    void onWritten(const boost::system::error_code& ec);
    void fail(const std::string& reason);
    void closeGracefully();
    void drainInput();
    void closeSocket();
    void ensureRoom(std::size_t size);

    struct COutgoing {
        std::string m_sBytes;
        std::chrono::steady_clock::time_point m_readyAt;
    };

    Stream m_stream;
    boost::asio::steady_timer m_timer;  // holds back delayed answers
    CSimContext& m_context;
    CCallProcessor& m_processor;
    std::string m_sPeer;

    // The request being read. Owned by the read chain; reused frame after
    // frame, it grows to the largest frame seen.
    std::unique_ptr<unsigned char[]> m_pFrame;
    std::size_t m_nFrameRoom = 0;
    std::size_t m_nFrameSize = 0;
    CRequestHead m_head;

    // Answers waiting to be written; the first is being written.
    std::deque<COutgoing> m_queue;
    std::size_t m_nQueuedBytes = 0;
    bool m_bWriting = false;
    bool m_bReadPaused = false;  // too many answer bytes queued; resumes as they drain
    bool m_bStopReading = false; // no further frames: close once the queue is empty
    bool m_bClosed = false;
    std::int64_t m_nFramesServed = 0;
};

extern template class CStreamConnection<CTcpSocket>;
extern template class CStreamConnection<CTlsSocket>;

}  // namespace kvrelay
