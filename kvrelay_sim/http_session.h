// One HTTP connection: reads POST requests one at a time (body limited to the
// largest frame allowed), serves each call and writes its answer. Anything
// but POST gets 405. Runs on its own strand.
#pragma once

#include <memory>
#include <optional>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "call_processor.h"
#include "sim_context.h"

namespace kvrelay {

class CHttpSession : public std::enable_shared_from_this<CHttpSession> {
public:
    CHttpSession(boost::asio::ip::tcp::socket&& socket, CSimContext& context, CCallProcessor& processor);
    void start();

private:
    void read();
    void onRead(const boost::beast::error_code& ec);
    // Fills m_response for the request just read; may throw.
    void prepareAnswer();
    void answer();
    void onWritten(const boost::beast::error_code& ec, bool close);

    boost::beast::tcp_stream m_stream;
    boost::asio::steady_timer m_timer;  // holds back delayed answers
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    boost::beast::http::response<boost::beast::http::string_body> m_response;
    CSimContext& m_context;
    CCallProcessor& m_processor;
};

}  // namespace kvrelay
