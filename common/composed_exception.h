// Base of the system's failure types: a message composed piece by piece with
// operator<< and returned whole by what(). Each failure type derives from it
// with itself as the parameter, so operator<< keeps the derived type and
// `throw some_exception() << "text" << n;` throws a some_exception.
#pragma once

#include <exception>
#include <sstream>
#include <string>

template <typename Derived>
class composed_exception : public std::exception {
public:
    composed_exception() = default;
    explicit composed_exception(const std::string& message) : m_sMessage(message) { m_stream << message; }
    composed_exception(const composed_exception& other) : std::exception(other), m_sMessage(other.m_sMessage) {
        m_stream << m_sMessage;
    }
    composed_exception& operator=(const composed_exception& other) {
        m_sMessage = other.m_sMessage;
        m_stream.str(m_sMessage);
        m_stream.seekp(0, std::ios::end);
        return *this;
    }
    ~composed_exception() override = default;

    // Appends the value's text form and refreshes the message.
    template <typename T>
    Derived& operator<<(const T& value) {
        m_stream << value;
        m_sMessage = m_stream.str();
        return static_cast<Derived&>(*this);
    }
    const char* what() const noexcept override { return m_sMessage.c_str(); }

private:
    std::ostringstream m_stream;
    std::string m_sMessage;
};
