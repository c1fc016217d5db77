// Key of the stream transport's connection table: TLS flag, host, port.
// Host names compare without regard to case, so URLs that differ only in the
// host's case or in their path share one connection.
#pragma once

#include <strings.h>

#include <cstdint>
#include <string>

namespace hessiancln {

class CStreamConnectionTarget {
public:
    CStreamConnectionTarget(bool useSsl, const std::string& host, std::uint32_t port)
        : m_bUseSsl(useSsl), m_sHost(host), m_nPort(port) {}

    bool isUsingSSL() const { return m_bUseSsl; }
    const std::string& host() const { return m_sHost; }
    std::uint32_t port() const { return m_nPort; }

    // TLS targets sort first, then lower ports, then hosts compared without case.
    int compare(const CStreamConnectionTarget& other) const {
        if (m_bUseSsl != other.m_bUseSsl)
            return m_bUseSsl ? -1 : 1;
        if (m_nPort != other.m_nPort)
            return m_nPort < other.m_nPort ? -1 : 1;
        return ::strcasecmp(m_sHost.c_str(), other.m_sHost.c_str());
    }
    bool operator<(const CStreamConnectionTarget& other) const { return compare(other) < 0; }

private:
    bool m_bUseSsl;
    std::string m_sHost;
    std::uint32_t m_nPort;
};

}  // namespace hessiancln
