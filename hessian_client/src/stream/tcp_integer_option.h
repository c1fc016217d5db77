// An integer socket option at the TCP level (TCP_KEEPIDLE and the like) in the
// form Asio's set_option and get_option take, for options Asio has no type of
// its own for.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace hessiancln {

template <int Name>
class CTcpIntegerOption {
public:
    CTcpIntegerOption() = default;
    explicit CTcpIntegerOption(int value) : m_nValue(value) {}

    int value() const { return m_nValue; }

    template <typename Protocol>
    int level(const Protocol&) const {
        return IPPROTO_TCP;
    }
    template <typename Protocol>
    int name(const Protocol&) const {
        return Name;
    }
    template <typename Protocol>
    const int* data(const Protocol&) const {
        return &m_nValue;
    }
    template <typename Protocol>
    int* data(const Protocol&) {
        return &m_nValue;
    }
    template <typename Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof m_nValue;
    }
    template <typename Protocol>
    void resize(const Protocol&, std::size_t) {}

private:
    int m_nValue = -1;
};

}  // namespace hessiancln
