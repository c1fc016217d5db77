// The running KV-Relay stand-in: owns the users, the store, the objects, the
// listeners and the I/O threads. start() binds every port (so they can be
// printed), run() serves until stop() or SIGTERM/SIGINT.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "call_log.h"
#include "call_processor.h"
#include "http_listener.h"
#include "object_registry.h"
#include "piece_store.h"
#include "sim_context.h"
#include "sim_options.h"
#include "stream_listener.h"
#include "user_config.h"

namespace kvrelay {

class CSimServer {
public:
    // Loads the users and the store; throws std::runtime_error.
    explicit CSimServer(const CSimOptions& options);
    ~CSimServer();

    // Binds and listens on every configured port; throws on failure.
    void start();
    unsigned short streamPort() const { return m_pStream->port(); }
    unsigned short tlsPort() const { return m_pTls ? m_pTls->port() : 0; }
    unsigned short httpPort() const { return m_pHttp ? m_pHttp->port() : 0; }
    // Serves on the configured number of threads until stop() or a signal.
    void run();
    // Ends run(); safe from any thread, the signal handler's included.
    void stop();

private:
    // Runs the I/O context on the calling thread until it stops.
    void serve();
    void reportEscapedFailure(const std::string& text);
    // Releases the objects idle for longer than the option allows, then
    // waits for the next round.
    void sweepIdleObjects();
    // Only while no I/O thread runs: the listeners' acceptors are not on a
    // strand, so closing one beside a running accept handler would race.
    void closeListeners();

    CSimOptions m_options;
    CUserConfig m_users;
    CPieceStore m_store;
    CObjectRegistry m_registry;
    CCallLog m_log;
    CSimContext m_context;
    CCallProcessor m_processor;

    boost::asio::io_context m_io;
    boost::asio::signal_set m_signals;
    boost::asio::steady_timer m_idleSweep;
    std::unique_ptr<boost::asio::ssl::context> m_pTlsContext;
    std::unique_ptr<CStreamListener> m_pStream;
    std::unique_ptr<CStreamListener> m_pTls;
    std::unique_ptr<CHttpListener> m_pHttp;
};

}  // namespace kvrelay
