// A KV-Relay in memory for fuzzing the proxy: answers each call of the
// private API by its method with a well-formed reply (a session, one backup
// set "Daily" with id 7, channels, a short catalogue, restore data that ends
// after a few answers), so fuzzed pipe requests reach every path of the
// session behind them. Keeps no state but the restore's progress. Fuzz code
// only.
#pragma once

#include <string>

class CCannedRelay {
public:
    // The reply body for a call body; a body that does not decode gets a
    // fault, as a KV-Relay would answer it.
    std::string answer(const std::string& url, const std::string& body);

private:
    int m_nReceived = 0;  // ReceiveMore answers since the last StartRestore
};
