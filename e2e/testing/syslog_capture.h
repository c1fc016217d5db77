// Receives what processes send to the system log while a test runs, on a
// machine without a system log daemon: it binds the log socket (/dev/log)
// itself and keeps every message, and removes the socket again when it goes
// away. Where a daemon owns the socket, or the test may not create it,
// available() is false and why() says so; it never touches a socket it did
// not create.
#pragma once

#include "mutex.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vqk_e2e {

class CSyslogCapture {
public:
    explicit CSyslogCapture(const std::string& socketPath = "/dev/log");
    ~CSyslogCapture();
    CSyslogCapture(const CSyslogCapture&) = delete;
    CSyslogCapture& operator=(const CSyslogCapture&) = delete;

    bool available() const { return m_nSocket >= 0; }
    const std::string& why() const { return m_sWhy; }
    // Every message received so far, as sent ("<priority>time identity: text").
    std::vector<std::string> messages() const;

private:
    void receive();

    std::string m_sPath;
    std::string m_sWhy;
    int m_nSocket = -1;
    std::atomic<bool> m_bStop{false};
    mutable CMutex m_mutex;
    std::vector<std::string> m_messages GUARDED_BY(m_mutex);
    std::thread m_thread;
};

}  // namespace vqk_e2e
