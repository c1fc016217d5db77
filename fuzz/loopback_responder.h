// A peer on a loopback port for fuzzing a client's response handling: it
// answers every connection with the bytes it was given, then closes its
// sending side and reads whatever the client sends until the client closes,
// so the answer is never cut off by a reset. One connection at a time, on a
// thread of its own. Fuzz code only.
#pragma once

#include <string>
#include <thread>

#include "mutex.h"
#include "thread_annotations.h"

class CLoopbackResponder {
public:
    // Listens on 127.0.0.1 at a free port; throws std::runtime_error.
    CLoopbackResponder();
    ~CLoopbackResponder();
    CLoopbackResponder(const CLoopbackResponder&) = delete;
    CLoopbackResponder& operator=(const CLoopbackResponder&) = delete;

    unsigned short port() const { return m_nPort; }
    // The address of a session object at this peer, and the body of a
    // keepAlive call to it: what the transport fuzzers send.
    std::string sessionUrl() const;
    static std::string keepAliveCall();
    // The bytes every later connection is answered with.
    void setAnswer(const std::string& bytes) EXCLUDES(m_mtx);

private:
    void serve() EXCLUDES(m_mtx);
    void answer(int connection, const std::string& bytes);

    int m_nListenFd = -1;
    unsigned short m_nPort = 0;
    CMutex m_mtx;
    std::string m_sAnswer GUARDED_BY(m_mtx);
    bool m_bStopping GUARDED_BY(m_mtx) = false;
    std::thread m_thread;
};
