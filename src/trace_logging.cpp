#include "trace_logging.h"

#include <log4cplus/configurator.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <memory>

namespace {

const long kLogFileMaxSize = 1073741824L;
const int kLogFileBackups = 5;

}  // namespace

void init_log4cplus(const std::string& traceFile) {
    log4cplus::initialize();
    log4cplus::BasicConfigurator basic(log4cplus::Logger::getDefaultHierarchy(), false);
    basic.configure();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    // Without a trace file there is nothing to append to; an appender on an
    // empty name would only report its failure on the host's error output.
    if (traceFile.empty())
        return;
    log4cplus::SharedAppenderPtr appender(
        new log4cplus::RollingFileAppender(traceFile, kLogFileMaxSize, kLogFileBackups, true, false));
    appender->setName("ORA-SBT");
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::TTCCLayout(false, true, true, true)));
    root.addAppender(appender);
}
