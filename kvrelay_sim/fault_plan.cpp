/*
 * Turns the text of a fault rule into a CFaultRule and decides, call by call, whether a rule
 * fires. One name table serves both parsing and printing. The constructor creates the counters,
 * and onCall then only increments them atomically, so concurrent calls each draw a different
 * number.
 */
#include "fault_plan.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kvrelay {

namespace {

const struct {
    EFaultAction action;
    const char* name;
} kActions[] = {{EFaultAction::fault, "fault"}, {EFaultAction::close, "close"}, {EFaultAction::crc, "crc"},
                {EFaultAction::stop, "stop"},   {EFaultAction::kill, "kill"},   {EFaultAction::hold, "hold"}};

}  // namespace

const char* faultActionName(EFaultAction action) {
    for (const auto& entry : kActions)
        if (entry.action == action)
            return entry.name;
    return "none";
}

CFaultRule parseFaultRule(const std::string& text) {
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
    if (second == std::string::npos || first == 0)
        throw std::invalid_argument("option --fault-call needs METHOD:N:ACTION, not '" + text + "'");
    CFaultRule rule;
    rule.m_sMethod = text.substr(0, first);
    // "ReceiveMore:%3:fault" arrives here as "%3"; the percent sign is cut off below, which leaves
    // "3" to convert.
    std::string count = text.substr(first + 1, second - first - 1);
    if (!count.empty() && count[0] == '%') {
        rule.m_bEvery = true;
        count.erase(0, 1);
    }
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(count.c_str(), &end, 10);
    // *end catches trailing text as in "3x", errno catches overflow. Refusing 0 matters beyond
    // syntax: onCall divides by this number for an every-Nth rule.
    if (count.empty() || *end != '\0' || errno != 0 || n < 1)
        throw std::invalid_argument("option --fault-call needs a call number of 1 or more, not '" + count + "'");
    rule.m_nCall = n;
    const std::string action = text.substr(second + 1);
    for (const auto& entry : kActions)
        if (action == entry.name)
            rule.m_action = entry.action;
    if (rule.m_action == EFaultAction::none)
        throw std::invalid_argument("option --fault-call needs an action of fault, close, crc, stop, kill or hold, not '" +
                                    action + "'");
    return rule;
}

CFaultPlan::CFaultPlan(const std::vector<CFaultRule>& rules) : m_rules(rules) {
    // Rules for the same method share one counter, so a second rule must not replace the first
    // one's.
    for (const CFaultRule& rule : m_rules)
        if (!m_counts.count(rule.m_sMethod))
            m_counts[rule.m_sMethod].reset(new std::atomic<std::int64_t>(0));
}

EFaultAction CFaultPlan::onCall(const std::string& method, std::int64_t& number) {
    auto counter = m_counts.find(method);
    if (counter == m_counts.end())
        return EFaultAction::none;
    const std::int64_t n = ++*counter->second;
    // Rules are tried in the order given and the first match wins: with "%3:fault" before "3:crc",
    // call 3 answers a fault.
    for (const CFaultRule& rule : m_rules) {
        if ((rule.m_bEvery ? n % rule.m_nCall == 0 : rule.m_nCall == n) && rule.m_sMethod == method) {
            number = n;
            return rule.m_action;
        }
    }
    return EFaultAction::none;
}

}  // namespace kvrelay
