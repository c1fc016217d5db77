/*
 * Keeps vqktest.log open through a log4cplus appender while the object lives.
 */
#include "vqktest_log.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>

struct CVqktestLog::CState {
    // Comes first so that log4cplus outlives the appender.
    log4cplus::Initializer initializer;
    log4cplus::SharedAppenderPtr appender{
        new log4cplus::RollingFileAppender(LOG4CPLUS_TEXT("vqktest.log"), 5242880, 5, true, false)};
};

CVqktestLog::CVqktestLog() : m_pState(new CState) {}

CVqktestLog::~CVqktestLog() = default;
