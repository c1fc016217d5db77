// General failure of the library and the proxy: a message composed with
// operator<<, returned whole by what().
#pragma once

#include <exception>
#include <sstream>
#include <string>

class process_exception : public std::exception {
public:
    process_exception() = default;
    explicit process_exception(const std::string& message) : m_sMessage(message) { m_stream << message; }
    process_exception(const process_exception& other) : std::exception(other), m_sMessage(other.m_sMessage) { m_stream << m_sMessage; }
    process_exception& operator=(const process_exception& other) {
        m_sMessage = other.m_sMessage;
        m_stream.str(m_sMessage);
        m_stream.seekp(0, std::ios::end);
        return *this;
    }

    template <typename T>
    process_exception& operator<<(const T& value) {
        m_stream << value;
        m_sMessage = m_stream.str();
        return *this;
    }
    const char* what() const noexcept override { return m_sMessage.c_str(); }

private:
    std::ostringstream m_stream;
    std::string m_sMessage;
};
