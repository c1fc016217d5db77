// Failure of a remote invocation: a fault returned by the KV-Relay or a
// transport's own failure. The message is composed with operator<< and
// returned whole by what().
#pragma once

#include <exception>
#include <sstream>
#include <string>

namespace hessiancln {

class invoke_exception : public std::exception {
public:
    invoke_exception() = default;
    explicit invoke_exception(const std::string& message) : m_sMessage(message) { m_stream << message; }
    invoke_exception(const invoke_exception& other) : std::exception(other), m_sMessage(other.m_sMessage) { m_stream << m_sMessage; }
    invoke_exception& operator=(const invoke_exception& other) {
        m_sMessage = other.m_sMessage;
        m_stream.str(m_sMessage);
        m_stream.seekp(0, std::ios::end);
        return *this;
    }
    ~invoke_exception() override = default;

    template <typename T>
    invoke_exception& operator<<(const T& value) {
        m_stream << value;
        m_sMessage = m_stream.str();
        return *this;
    }
    const char* what() const noexcept override { return m_sMessage.c_str(); }

private:
    std::ostringstream m_stream;
    std::string m_sMessage;
};

}  // namespace hessiancln
