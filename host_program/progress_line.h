// The progress line of long transfers on standard error: bytes moved so far
// and the rate in MB/s, rewritten in place. It stays silent for transfers
// shorter than the interval and never writes to standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

class CProgressLine {
public:
    // label names the transfer ("backup NAME"); the line appears once the
    // transfer has run for intervalMs and is refreshed every intervalMs.
    CProgressLine(std::ostream& out, std::string label, std::int64_t intervalMs);
    // Adds bytes moved; refreshes the line when an interval has passed.
    void add(std::uint64_t bytes);
    // Writes the final figures and ends the line, if the line was shown.
    void finish();

    std::uint64_t bytes() const { return m_nBytes; }
    // MB/s (10^6 bytes per second) over the whole transfer so far.
    double rate() const;

private:
    typedef std::chrono::steady_clock Clock;
    void show(const char* end);

    std::ostream& m_out;
    const std::string m_sLabel;
    const Clock::duration m_interval;
    const Clock::time_point m_start;
    Clock::time_point m_nextShow;
    std::uint64_t m_nBytes = 0;
    bool m_bShown = false;
};
