#include "sim_server.h"

namespace kvrelay {

namespace asio = boost::asio;

CSimServer::CSimServer(const CSimOptions& options)
    : m_options(options),
      m_users(CUserConfig::load(options.m_sUsersFile)),
      m_store(options.m_sStoreDir, options.m_bFsync),
      m_log(options.m_sCallLog),
      m_context(m_options, m_users, m_store, m_registry, m_log),
      m_processor(m_context),
      m_signals(m_io, SIGTERM, SIGINT) {}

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
}

void CSimServer::run() {
    std::vector<std::thread> threads;
    for (int i = 1; i < m_options.m_nThreads; ++i)
        threads.emplace_back([this] { m_io.run(); });
    m_io.run();
    for (std::thread& t : threads)
        t.join();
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
