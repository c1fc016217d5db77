/*
 * Checks rule parsing and call counting together, since the plans are built from parsed rule text.
 * The cases cover single calls, repeating rules, two rules on one method, and counting from
 * several threads.
 */
#include "fault_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kvrelay {
namespace {

TEST(FaultPlan, EachActionNameParsesAndNamesItself) {
    for (EFaultAction action : {EFaultAction::fault, EFaultAction::close, EFaultAction::crc, EFaultAction::stop,
                                EFaultAction::kill, EFaultAction::hold}) {
        const CFaultRule rule = parseFaultRule(std::string("ReceiveMore:12:") + faultActionName(action));
        EXPECT_EQ(rule.m_sMethod, "ReceiveMore");
        EXPECT_EQ(rule.m_nCall, 12);
        EXPECT_EQ(rule.m_action, action);
    }
}

TEST(FaultPlan, OnlyTheNamedCallOfTheNamedMethodFires) {
    CFaultPlan plan({parseFaultRule("SendMoreData:3:crc"), parseFaultRule("SendMoreData:5:close"),
                     parseFaultRule("CommitBackup:1:fault")});
    std::vector<EFaultAction> seen;
    std::int64_t number = 0;
    for (int i = 0; i < 6; ++i) {
        // No rule names StartBackup, so these interleaved calls must not advance the count of
        // SendMoreData.
        EXPECT_EQ(plan.onCall("StartBackup", number), EFaultAction::none);
        seen.push_back(plan.onCall("SendMoreData", number));
    }
    EXPECT_EQ(seen, (std::vector<EFaultAction>{EFaultAction::none, EFaultAction::none, EFaultAction::crc,
                                               EFaultAction::none, EFaultAction::close, EFaultAction::none}));
    // The sixth call fired nothing and left the number as the fifth call had set it.
    EXPECT_EQ(number, 5);
    EXPECT_EQ(plan.onCall("CommitBackup", number), EFaultAction::fault);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(plan.onCall("CommitBackup", number), EFaultAction::none) << "a rule fires once";
}

TEST(FaultPlan, AnEveryRuleFiresAtEachMultiple) {
    CFaultPlan plan({parseFaultRule("ReceiveMore:%3:fault"), parseFaultRule("ReceiveMore:4:crc")});
    std::string seen;
    std::int64_t number = 0;
    for (int i = 1; i <= 10; ++i)
        seen += faultActionName(plan.onCall("ReceiveMore", number))[0];
    // Each letter is the first of an action name: calls 3, 6 and 9 give f, call 4 gives c from the
    // second rule, and the others give n for none.
    EXPECT_EQ(seen, "nnfcnfnnfn");
    EXPECT_THROW(parseFaultRule("ReceiveMore:%0:fault"), std::invalid_argument);
    // A lone percent sign leaves an empty count once it is stripped.
    EXPECT_THROW(parseFaultRule("ReceiveMore:%:fault"), std::invalid_argument);
}

TEST(FaultPlan, CallsFromManyThreadsFireTheRuleExactlyOnce) {
    // Four threads make 250 calls each, 1000 in all, so call 500 is reached and exactly one thread
    // can draw that number.
    CFaultPlan plan({parseFaultRule("ReceiveMore:500:stop")});
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                std::int64_t number = 0;
                if (plan.onCall("ReceiveMore", number) == EFaultAction::stop)
                    ++fired;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace kvrelay
