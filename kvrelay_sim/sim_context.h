// What every part of the running stand-in shares: options, users, the piece
// store, the object registry and the counters of injected faults. Owned by
// the server; the parts hold references and never outlive it.
#pragma once

#include <atomic>
#include <cstdint>

#include "call_log.h"
#include "fault_plan.h"
#include "object_registry.h"
#include "piece_store.h"
#include "sim_options.h"
#include "user_config.h"

namespace kvrelay {

struct CSimContext {
    const CSimOptions& m_options;
    const CUserConfig& m_users;
    CPieceStore& m_store;
    CObjectRegistry& m_registry;
    CCallLog& m_log;

    // Server-wide counts behind the injected faults.
    std::atomic<std::int64_t> m_nSendDataCalls{0};
    std::atomic<std::int64_t> m_nStreamResponses{0};
    std::atomic<bool> m_bHttpStatusSent{false};
    CFaultPlan m_faults;

    CSimContext(const CSimOptions& options, const CUserConfig& users, CPieceStore& store, CObjectRegistry& registry,
                CCallLog& log)
        : m_options(options),
          m_users(users),
          m_store(store),
          m_registry(registry),
          m_log(log),
          m_faults(options.m_faultCalls) {}
};

}  // namespace kvrelay
