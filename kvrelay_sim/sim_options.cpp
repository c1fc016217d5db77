/*
 * Turns the command line into a CSimOptions in one pass over the words, then checks the rules that
 * span several options. Numeric values go through two strict converters that refuse trailing text
 * and values out of range, and fault rules are handed to parseFaultRule. The first problem found
 * ends the parse with an exception, so a caller never receives half-filled options.
 */
#include "sim_options.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kvrelay {

namespace {

// Accepts the text only if strtoll consumed all of it and the value lies within low and high, both
// included. In base 10, "12x" stops at the x and is refused, and "010" means 10.
std::int64_t toInteger(const std::string& option, const std::string& text, std::int64_t low, std::int64_t high) {
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // An empty text needs its own test: strtoll stops at once on the terminating zero, which looks
    // like a complete parse of the value 0.
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        throw std::invalid_argument("option " + option + " needs a whole number from " + std::to_string(low) +
                                    " to " + std::to_string(high) + ", not '" + text + "'");
    return value;
}

double toFraction(const std::string& option, const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // Written as !(value > 0.0) so that NaN, which strtod accepts as "nan", is refused too; value
    // <= 0.0 would be false for it. Infinity fails the upper bound.
    if (text.empty() || *end != '\0' || !(value > 0.0) || value > 64.0)
        throw std::invalid_argument("option " + option + " needs a number above 0 and at most 64, not '" + text + "'");
    return value;
}

}  // namespace

std::string simUsage() {
    // The adjacent literals form one string. The defaults in parentheses are typed by hand and
    // repeat the initialisers in CSimOptions, so both must change together; 67108864, for example,
    // is 64 << 20.
    return "usage: kvrelay_sim --store DIR --users FILE [options]\n"
           "  --store DIR               directory of the stored pieces (created when missing)\n"
           "  --users FILE              users, passwords, backup sets and grants\n"
           "  --listen ADDR             address to listen on (127.0.0.1)\n"
           "  --port N                  framed stream port, 0 picks a free one (0)\n"
           "  --cert FILE --key FILE    also serve the framed stream over TLS\n"
           "  --tls-port N              TLS port, 0 picks a free one (0)\n"
           "  --http-port N             also serve HTTP POST calls on this port, 0 picks one\n"
           "  --call-log FILE           append one line per call received\n"
           "  --threads N               I/O threads (2)\n"
           "  --fsync                   flush piece data and metadata to disk at commit\n"
           "  --max-frame-bytes N       largest call or reply accepted (67108864)\n"
           "  --idle-release N          release objects without a call for N seconds, 0 never (600)\n"
           "  --max-objects-per-user N  live sessions and channels a user may hold, 0 any (1000)\n"
           "  --receive-fraction F      ReceiveMore answers F times the bytes asked for (1)\n"
           "  --refuse-logon            refuse every log-on\n"
           "  --fault-send-data N       answer the Nth SendMoreData with a fault\n"
           "  --close-after-frames N    close a stream connection once it answered N frames\n"
           "  --corrupt-response-crc N  send the Nth stream response with a wrong CRC-32\n"
           "  --delay-ms N              delay every answer by N milliseconds\n"
           "  --http-status-first       answer the first stream request with an HTTP status line\n"
           "  --fail-restore-at-start   StartRestore of a missing piece answers RESTORE_FAIL\n"
           "  --fault-call M:N:ACTION   at the Nth call of method M: fault, close (reset the\n"
           "                            connection unanswered), crc (wrong CRC-32 on the answer),\n"
           "                            hold (serve it 2 s late), stop (SIGSTOP itself) or kill\n"
           "                            (SIGKILL itself); %N for every Nth call; repeatable\n";
}

CSimOptions parseSimOptions(const std::vector<std::string>& args) {
    CSimOptions o;
    // 2 to the power 62, a ceiling for call and frame counts that still fits a signed 64-bit
    // integer.
    const std::int64_t kMaxCount = 1ll << 62;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Steps i onto the value, so the loop's own increment then moves past it. The next word is
        // taken as it stands, even one that starts with "--": in "--port --fsync" the port's value
        // is "--fsync", which toInteger refuses.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw std::invalid_argument("option " + name + " needs a value");
            return args[++i];
        };
        // Options may come in any order. A repeated one overwrites the earlier value, except
        // --fault-call, which adds a rule each time. The name refers to the word itself and not to
        // the index, so error messages still name the option after value() has moved i.
        if (name == "--store")
            o.m_sStoreDir = value();
        else if (name == "--users")
            o.m_sUsersFile = value();
        else if (name == "--listen")
            o.m_sListenAddress = value();
        else if (name == "--port")
            o.m_nStreamPort = static_cast<int>(toInteger(name, value(), 0, 65535));
        else if (name == "--tls-port")
            o.m_nTlsPort = static_cast<int>(toInteger(name, value(), 0, 65535));
        else if (name == "--cert")
            o.m_sCertFile = value();
        else if (name == "--key")
            o.m_sKeyFile = value();
        else if (name == "--http-port") {
            o.m_nHttpPort = static_cast<int>(toInteger(name, value(), 0, 65535));
            // A separate flag is needed because port 0 is a valid request for a free port and
            // cannot also mean that HTTP is off.
            o.m_bHttp = true;
        } else if (name == "--call-log")
            o.m_sCallLog = value();
        else if (name == "--threads")
            o.m_nThreads = static_cast<int>(toInteger(name, value(), 1, 64));
        else if (name == "--fsync")
            o.m_bFsync = true;
        else if (name == "--max-frame-bytes")
            o.m_nMaxFrameBytes = static_cast<std::uint64_t>(toInteger(name, value(), 1024, 1ll << 31));
        else if (name == "--idle-release")
            o.m_nIdleReleaseSeconds = toInteger(name, value(), 0, 1ll << 31);
        else if (name == "--max-objects-per-user")
            o.m_nMaxObjectsPerUser = toInteger(name, value(), 0, 1ll << 31);
        else if (name == "--receive-fraction")
            o.m_dReceiveFraction = toFraction(name, value());
        else if (name == "--refuse-logon")
            o.m_bRefuseLogon = true;
        else if (name == "--fault-send-data")
            o.m_nFaultSendData = toInteger(name, value(), 1, kMaxCount);
        else if (name == "--close-after-frames")
            o.m_nCloseAfterFrames = toInteger(name, value(), 1, kMaxCount);
        else if (name == "--corrupt-response-crc")
            o.m_nCorruptResponseCrc = toInteger(name, value(), 1, kMaxCount);
        else if (name == "--delay-ms")
            o.m_nDelayMs = static_cast<int>(toInteger(name, value(), 0, 600000));
        else if (name == "--http-status-first")
            o.m_bHttpStatusFirst = true;
        else if (name == "--fail-restore-at-start")
            o.m_bFailRestoreAtStart = true;
        else if (name == "--fault-call")
            o.m_faultCalls.push_back(parseFaultRule(value()));
        else
            throw std::invalid_argument("unknown option '" + name + "'");
    }
    // Checked after the loop, since only then is it known that an option was not given anywhere.
    if (o.m_sStoreDir.empty())
        throw std::invalid_argument("option --store is required");
    if (o.m_sUsersFile.empty())
        throw std::invalid_argument("option --users is required");
    // Unequal when exactly one of the two is empty; both or neither pass.
    if (o.m_sCertFile.empty() != o.m_sKeyFile.empty())
        throw std::invalid_argument("options --cert and --key go together");
    // After the check above the certificate alone tells whether both files were given. A
    // --tls-port without them is accepted but does not turn TLS on.
    o.m_bTls = !o.m_sCertFile.empty();
    return o;
}

}  // namespace kvrelay
