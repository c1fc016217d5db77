// Faults the stand-in injects at a named call, for tests that need a fault at
// a precise phase of a session: the Nth call of a method (counted over the
// whole server) answers a fault, loses its connection, gets an answer with a
// wrong CRC-32, is held back, or stops or kills the server. Counting is thread-safe; the
// plan never performs an action itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvrelay {

enum class EFaultAction {
    none,
    fault,  // the call answers a Hessian fault
    close,  // the connection is reset at once; the call is not answered
    crc,    // the call's stream answer carries a wrong CRC-32
    stop,   // the server stops itself (SIGSTOP) before it answers
    kill,   // the server kills itself (SIGKILL) before it answers
    hold,   // the call is served only after kHoldSeconds
};

// How long a held call waits before it is served.
constexpr int kHoldSeconds = 2;

struct CFaultRule {
    std::string m_sMethod;
    std::int64_t m_nCall = 0;  // 1-based
    bool m_bEvery = false;     // every m_nCall-th call, not only the one
    EFaultAction m_action = EFaultAction::none;
};

// Parses "METHOD:N:ACTION", or "METHOD:%N:ACTION" for every Nth call (ACTION
// one of fault, close, crc, stop, kill, hold); throws std::invalid_argument
// naming what is wrong.
CFaultRule parseFaultRule(const std::string& text);
const char* faultActionName(EFaultAction action);

class CFaultPlan {
public:
    explicit CFaultPlan(const std::vector<CFaultRule>& rules);

    // Counts one call of `method` and returns the action of the rule whose
    // call this is (none when no rule names it). `number` receives the call's
    // count when a rule fires.
    EFaultAction onCall(const std::string& method, std::int64_t& number);

private:
    std::vector<CFaultRule> m_rules;
    // One counter per method some rule names; the map itself never changes
    // after construction, so lookups need no lock.
    std::map<std::string, std::unique_ptr<std::atomic<std::int64_t>>> m_counts;
};

}  // namespace kvrelay
