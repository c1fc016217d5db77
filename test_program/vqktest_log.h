// The log file "vqktest.log" that the test program opens in its current
// directory for as long as it runs; nothing is written to it. On Linux it is
// a log4cplus rolling file appender (5 MiB, 5 backups, immediate flush), on
// Windows, which has no log4cplus here, a plain file opened for appending.
#pragma once

#include <memory>

class CVqktestLog {
public:
    CVqktestLog();
    ~CVqktestLog();
    CVqktestLog(const CVqktestLog&) = delete;
    CVqktestLog& operator=(const CVqktestLog&) = delete;

private:
    struct CState;
    std::unique_ptr<CState> m_pState;
};
