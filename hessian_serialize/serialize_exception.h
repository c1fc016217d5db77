// Failure of encoding or decoding the Hessian wire format. The message is
// composed with operator<< and returned whole by what().
#pragma once

#include <exception>
#include <sstream>
#include <string>

namespace hessianser {

class serialize_exception : public std::exception {
public:
    serialize_exception() = default;
    explicit serialize_exception(const std::string& message) : m_sMessage(message) { m_stream << message; }
    serialize_exception(const serialize_exception& other) : std::exception(other), m_sMessage(other.m_sMessage) {
        m_stream << m_sMessage;
    }
    serialize_exception& operator=(const serialize_exception& other) {
        m_sMessage = other.m_sMessage;
        m_stream.str(m_sMessage);
        m_stream.seekp(0, std::ios::end);
        return *this;
    }
    ~serialize_exception() override = default;

    template <typename T>
    serialize_exception& operator<<(const T& value) {
        m_stream << value;
        m_sMessage = m_stream.str();
        return *this;
    }
    const char* what() const noexcept override { return m_sMessage.c_str(); }

private:
    std::ostringstream m_stream;
    std::string m_sMessage;
};

}  // namespace hessianser
