// A call the stand-in refuses: becomes a Hessian fault with this code and
// message. Raised by the remote objects; never crosses a connection.
#pragma once

#include <stdexcept>
#include <string>

namespace kvrelay {

class call_fault : public std::runtime_error {
public:
    call_fault(const std::string& code, const std::string& message) : std::runtime_error(message), m_sCode(code) {}
    const std::string& code() const { return m_sCode; }

private:
    std::string m_sCode;
};

}  // namespace kvrelay
