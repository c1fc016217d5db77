/*
 * Writes session trace lines to a target that may change while other threads are tracing. The
 * level and file name are copied under the mutex and the file is written after its release, so
 * slow output does not hold up setTarget or the other threads' queries.
 */
#include "session/commander_trace.h"

#include "tracing.h"

void CCommanderTrace::setTarget(std::int64_t level, const std::string& file) {
    CMutexLock lock(m_mutex);
    m_nLevel = level;
    m_sFile = file;
}

std::int64_t CCommanderTrace::level() const {
    CMutexLock lock(m_mutex);
    return m_nLevel;
}

std::string CCommanderTrace::file() const {
    CMutexLock lock(m_mutex);
    return m_sFile;
}

void CCommanderTrace::line(const std::string& text) const {
    if (!m_bMilestoneLines)
        return;
    std::string file;
    {
        CMutexLock lock(m_mutex);
        // Level and file name are read under the same lock, so a concurrent setTarget cannot pair
        // the old level with the new file.
        if (!TRACE_ENTRY_EXIT(static_cast<std::uint64_t>(m_nLevel)))
            return;
        file = m_sFile;
    }
    write(file, text);
}

void CCommanderTrace::failure(const std::string& text) const { write(file(), text); }

void CCommanderTrace::write(const std::string& file, const std::string& text) {
    // This writer does not report its own failures.
    writeTraceLine(true, file, false, text);
}
