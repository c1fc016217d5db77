/*
 * Counts the bytes of a transfer and prints label, total and rate at most once per interval, each
 * refresh ending in a carriage return so that the next overwrites it; finish() prints the last
 * figures with a newline.
 */
#include "progress_line.h"

#include <cstdio>

CProgressLine::CProgressLine(std::ostream& out, std::string label, std::int64_t intervalMs)
    : m_out(out),
      m_sLabel(std::move(label)),
      m_interval(std::chrono::milliseconds(intervalMs)),
      m_start(Clock::now()),
      m_nextShow(m_start + m_interval) {}

double CProgressLine::rate() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    return seconds > 0 ? static_cast<double>(m_nBytes) / 1e6 / seconds : 0.0;
}

void CProgressLine::add(std::uint64_t bytes) {
    m_nBytes += bytes;
    const Clock::time_point now = Clock::now();
    if (now < m_nextShow)
        return;
    // Counted from now, not from the old deadline, so a long pause gives one refresh and no burst.
    m_nextShow = now + m_interval;
    show("\r");
}

void CProgressLine::finish() {
    if (m_bShown)
        show("\n");
}

void CProgressLine::show(const char* end) {
    char figures[96];
    std::snprintf(figures, sizeof figures, ": %llu bytes, %.1f MB/s", static_cast<unsigned long long>(m_nBytes),
                  rate());
    m_out << m_sLabel << figures << end << std::flush;
    m_bShown = true;
}
