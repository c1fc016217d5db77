// One framed-stream connection (plain TCP or TLS). Two strands share the
// work: the I/O strand reads "@REQ" frames one after another and writes the
// "@RSP" answers; the work strand checks each frame's CRC-32 and serves its
// call, in arrival order, while the next frames are being read (a small call
// with nothing ahead of it is served on the I/O strand). Answers go out in
// the order the calls arrived. A bad frame closes this connection
// only; the server keeps serving the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "binary_preview.h"
#include "call_processor.h"
#include "frame_codec.h"
#include "sim_context.h"
#include "tls/tls_stream.h"

namespace kvrelay {

using CTcpSocket = boost::asio::ip::tcp::socket;
// Takes a whole answer per socket write and as much input as has arrived per
// read, so a block does not cost a system call per 16 KiB record.
using CTlsSocket = hessiancln::CTlsStream;

// A request frame read whole; it moves from the I/O strand to the work strand
// and back, so it has one owner at a time and is reused.
struct CInboundFrame {
    std::unique_ptr<unsigned char[]> m_pData;
    std::size_t m_nRoom = 0;
    std::size_t m_nSize = 0;
    CRequestHead m_head;
    CBinaryPreview m_preview;
    // The answer's buffer: handed over with the frame, kept by the write
    // queue while it goes out, then reused, so steady traffic allocates
    // nothing.
    std::string m_sAnswer;
    // Set when the call asked for the connection to be reset unanswered.
    bool m_bReset = false;

    // Grows the buffer, keeping the first m_nSize bytes.
    void ensureRoom(std::size_t size);
};

template <class Stream>
class CStreamConnection : public std::enable_shared_from_this<CStreamConnection<Stream>> {
public:
    // `stream` must run on a strand of `io`.
    CStreamConnection(boost::asio::io_context& io, Stream&& stream, CSimContext& context, CCallProcessor& processor);
    // Starts the TLS handshake (TLS only) and the first read.
    void start();

private:
    using Frame = std::unique_ptr<CInboundFrame>;

    // I/O strand.
    void readHead();
    void onHead(const boost::system::error_code& ec);
    void onUrl(const boost::system::error_code& ec);
    void onBody(const boost::system::error_code& ec);
    void jobDone(Frame frame, const std::string& failure);
    void enqueue(std::string&& bytes);
    void writeNext();
    void onWritten(const boost::system::error_code& ec);
    void fail(const std::string& reason);
    bool mustPause() const;
    void closeIfDone();
    void closeGracefully();
    void drainInput();
    void closeSocket();
    // Work strand (or the I/O strand when nothing else is being served).
    void serve(Frame frame);
    void serveFrame(CInboundFrame& frame, std::string& failure);

    struct COutgoing {
        std::string m_sBytes;
        std::chrono::steady_clock::time_point m_readyAt;
    };

    Stream m_stream;
    boost::asio::strand<boost::asio::io_context::executor_type> m_work;
    boost::asio::steady_timer m_timer;  // holds back delayed answers; limits the closing drain
    CSimContext& m_context;
    CCallProcessor& m_processor;
    std::string m_sPeer;

    // Owned by the I/O strand.
    Frame m_pReading;              // the frame being read
    std::vector<Frame> m_spare;    // frames back from the work strand, for reuse
    std::vector<std::string> m_spareAnswers;  // answer buffers that went out, for reuse
    int m_nJobs = 0;               // frames handed to the work strand, not yet back
    std::size_t m_nJobBytes = 0;   // and their size
    std::deque<COutgoing> m_queue; // answers to write; the first is being written
    std::size_t m_nQueuedBytes = 0;
    bool m_bWriting = false;
    bool m_bReadPaused = false;    // too much queued or in progress; resumes as it drains
    bool m_bStopReading = false;   // no further frames: close once everything is answered
    bool m_bClosed = false;
    std::int64_t m_nFramesRead = 0;
    char m_drain[4096];

    // Set by the work strand when a frame failed its check: the frames read
    // after it are dropped unserved.
    std::atomic<bool> m_bBroken{false};
};

}  // namespace kvrelay
