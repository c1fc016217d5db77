#include "sim_server.h"

#include <iostream>

namespace kvrelay {

namespace asio = boost::asio;

namespace {

// Live objects of all users together.
const std::size_t kMaxObjects = 100000;

// How often idle objects are looked for: a few times within the idle limit,
// so an object goes at most a quarter of it late, but no more than twice a
// second and at least every 30 seconds.
std::chrono::milliseconds sweepInterval(std::int64_t idleSeconds) {
    const std::int64_t quarter = idleSeconds * 250;
    return std::chrono::milliseconds(quarter < 500 ? 500 : quarter > 30000 ? 30000 : quarter);
}

}  // namespace

CSimServer::CSimServer(const CSimOptions& options)
    : m_options(options),
      m_users(CUserConfig::load(options.m_sUsersFile)),
      m_store(options.m_sStoreDir, options.m_bFsync),
      m_registry(kMaxObjects, static_cast<std::size_t>(options.m_nMaxObjectsPerUser)),
      m_log(options.m_sCallLog),
      m_context(m_options, m_users, m_store, m_registry, m_log),
      m_processor(m_context),
      m_signals(m_io, SIGTERM, SIGINT),
      m_idleSweep(m_io) {}

// Members go in reverse order: listeners, then the I/O context with every
// connection, then the objects (open pieces are discarded), then the store.
CSimServer::~CSimServer() {
    stop();
    closeListeners();
}

void CSimServer::start() {
    const asio::ip::address address = asio::ip::make_address(m_options.m_sListenAddress);
    m_pStream.reset(new CStreamListener(m_io, {address, static_cast<unsigned short>(m_options.m_nStreamPort)},
                                        m_context, m_processor, nullptr));
    if (m_options.m_bTls) {
        m_pTlsContext.reset(new asio::ssl::context(asio::ssl::context::tls_server));
        m_pTlsContext->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                   asio::ssl::context::no_sslv3);
        m_pTlsContext->use_certificate_chain_file(m_options.m_sCertFile);
        m_pTlsContext->use_private_key_file(m_options.m_sKeyFile, asio::ssl::context::pem);
        m_pTls.reset(new CStreamListener(m_io, {address, static_cast<unsigned short>(m_options.m_nTlsPort)},
                                         m_context, m_processor, m_pTlsContext.get()));
    }
    if (m_options.m_bHttp)
        m_pHttp.reset(new CHttpListener(m_io, {address, static_cast<unsigned short>(m_options.m_nHttpPort)},
                                        m_context, m_processor));
    m_pStream->start();
    if (m_pTls)
        m_pTls->start();
    if (m_pHttp)
        m_pHttp->start();
    m_signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec)
            stop();
    });
    if (m_options.m_nIdleReleaseSeconds > 0)
        sweepIdleObjects();
}

void CSimServer::sweepIdleObjects() {
    for (const std::string& path : m_registry.releaseIdle(std::chrono::seconds(m_options.m_nIdleReleaseSeconds))) {
        if (m_log.enabled())
            m_log.write(path + " released: no call for " + std::to_string(m_options.m_nIdleReleaseSeconds) +
                        " seconds");
    }
    m_idleSweep.expires_after(sweepInterval(m_options.m_nIdleReleaseSeconds));
    m_idleSweep.async_wait([this](const boost::system::error_code& ec) {
        if (!ec)
            sweepIdleObjects();
    });
}

void CSimServer::run() {
    std::vector<std::thread> threads;
    for (int i = 1; i < m_options.m_nThreads; ++i)
        threads.emplace_back([this] { serve(); });
    serve();
    for (std::thread& t : threads)
        t.join();
}

void CSimServer::serve() {
    // The connections catch their own failures; should one escape a handler
    // all the same, it ends only that handler (and so drops its connection),
    // never the server: the thread reports it and goes back to serving.
    for (;;) {
        try {
            m_io.run();
            return;
        } catch (const std::exception& e) {
            reportEscapedFailure(e.what());
        } catch (...) {
            reportEscapedFailure("unknown failure");
        }
    }
}

void CSimServer::reportEscapedFailure(const std::string& text) {
    std::cerr << "kvrelay_sim: a handler failed: " << text << std::endl;
    if (m_log.enabled())
        m_log.write("handler failed: " + text);
}

void CSimServer::stop() { m_io.stop(); }

void CSimServer::closeListeners() {
    if (m_pStream)
        m_pStream->stop();
    if (m_pTls)
        m_pTls->stop();
    if (m_pHttp)
        m_pHttp->stop();
}

}  // namespace kvrelay
