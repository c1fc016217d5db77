/*
 * Runs the proxy program as a child process and checks its replies over the pipes, and tests the
 * operation table and readNameSet inside the test process. A request is a code byte followed by
 * its fields; the reply is turned into text, and then the last error and the revision are fetched.
 * Nothing marks the boundary between exchanges, so a field read or written too many shows up as a
 * wrong answer to the next request. Some tests work with a commander that has no connection,
 * others log on at a simulated relay and look at its call log too. Closing the pipes is the
 * ordinary end of a session and must give exit status 0.
 */
#include "oper_handlers.h"
#include "pipe_protocol.h"
#include "proxy_launcher.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include "sim_test_client.h"
#include "testing/test_certificates.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

using vqktest_support::ProxyLauncher;
namespace op = pipe_protocol;

namespace {

// No operation in the table of cases sends this path itself. When it turns up in the last error
// after an operation, the text is still the one planted by selectSet, so the operation set no
// error of its own.
const char kSentinelConfig[] = "/sentinel/vqk.cfg";
// The table compares only this beginning, because the rest of the text depends on how the
// connection attempt failed. The reply timeout test appends the rest and compares the whole text.
const char kConnectPrefix[] = "sbtcommander::sbt_connect exception: ";
// Repeats the path of kSentinelConfig literally, so the two must be changed together.
const char kSentinelError[] = "No backup set matches the provided logon info in '/sentinel/vqk.cfg'";

// Sends one request and reads its reply, described as text.
using Exchange = std::function<std::string(CDataPipeAccessor&)>;

// Accepts exactly the bytes 0 and 1 as answers. Any other value, say 7, gives "<bad bool 7>", so a
// stray byte of a misaligned stream is not taken for true, and a failed read gives "<no reply>".
std::string boolReply(CDataPipeAccessor& pipe) {
    bool value = false;
    // Starts as neither valid answer, so a read that reported success without storing a byte would
    // come out as a bad bool.
    unsigned char raw = 0xEE;
    if (pipe.full_read(&raw, 1) != 1)
        return "<no reply>";
    value = raw == 1;
    return raw > 1 ? "<bad bool " + std::to_string(raw) + ">" : (value ? "true" : "false");
}

// The count is sent as given and is not compared with the number of names, which lets a case
// announce -3 and send none. The lambda captures copies, since it runs after the temporaries
// passed in here are gone.
Exchange sendStrings(unsigned char code, std::int32_t count, const std::vector<std::string>& names) {
    return [=](CDataPipeAccessor& p) {
        p.SendOper(code);
        p.write_int(count);
        for (const std::string& name : names)
            p.write_string(name);
        return boolReply(p);
    };
}

}  // namespace

// Every case names the reply and the last error expected afterwards. An operation that fails
// replaces the planted sentinel text, while one that succeeds must leave it alone; SbtGetSetName
// and SbtReadBuffer report their empty result without setting a text.
TEST(ProxyOperations, NotConnectedCommanderAnswersEveryOperation) {
    struct Case {
        const char* name;
        Exchange exchange;
        std::string reply;
        std::string error;  // the text GetErrStr fetches afterwards
        bool errorIsPrefix = false;  // the text only starts with error
    };
    // Stands before the cases because the write case captures it by reference and runs only in the
    // loop below.
    const std::string block(4096, 'b');
    const std::vector<Case> cases = {
        {"SbtProxyInitialize",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtProxyInitialize);
             // The request is one long and six strings. The empty first string is written like the
             // others, or each later one would be read in the place of the one before it.
             p.write_long(0);
             const std::string relay = vqktest_support::unreachableRelayAddress();
             for (const std::string& f : {std::string(), relay + "/private", relay, std::string("1.0"),
                                          std::string("u"), std::string("pw")})
                 p.write_string(f);
             return boolReply(p);
         },
         "false", kConnectPrefix, true},
        {"SbtListEraseCheck",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtListEraseCheck);
             p.write_string("Daily");
             p.write_string("/etc/vqk/sbt.cfg");
             return boolReply(p);
         },
         "false", "No backup set matches the provided logon info in '/etc/vqk/sbt.cfg'"},
        {"SbtGetSetName",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtGetSetName);
             // The start value tells a stored empty name, which gives two bare quotes, from a read
             // that stored nothing.
             std::string name = "<unread>";
             p.read_string(name);
             return "'" + name + "'";
         },
         "''", kSentinelError},
        {"SbtEnd", [](CDataPipeAccessor& p) { p.SendOper(op::kSbtEnd); return boolReply(p); }, "true", kSentinelError},
        {"SbtClose abort",
         [](CDataPipeAccessor& p) { p.SendOper(op::kSbtClose); p.write_bool(true); return boolReply(p); }, "true",
         kSentinelError},
        {"SbtClose commit",
         [](CDataPipeAccessor& p) { p.SendOper(op::kSbtClose); p.write_bool(false); return boolReply(p); }, "true",
         kSentinelError},
        {"SbtReadBuffer before any restore",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtReadBuffer);
             // Any start value but -1 will do: -1 is the expected reply, and a failed read must
             // not look like it.
             std::int64_t n = 99;
             p.read_long_long(n);
             return std::to_string(n);
         },
         "-1", kSentinelError},
        {"SbtWriteBuffer before any backup",
         [&block](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtWriteBuffer);
             // The size travels twice, as this 64-bit count and as the length of the buffer
             // itself. Here they agree; the test of refused blocks on a relay makes them differ.
             p.write_long_long(static_cast<std::int64_t>(block.size()));
             p.write_buffer(block.data(), static_cast<std::int32_t>(block.size()));
             return boolReply(p);
         },
         "false", "No active backup channel"},
        {"SbtWriteBuffer count 0 has no buffer",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtWriteBuffer);
             // No buffer follows a count of 0 or less. A handler that waited for one would take
             // the bytes of the GetErrStr request after it for the buffer.
             p.write_long_long(0);
             return boolReply(p);
         },
         "false", "No active backup channel"},
        {"SbtWriteBuffer negative count has no buffer",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtWriteBuffer);
             p.write_long_long(-1);
             return boolReply(p);
         },
         "false", "No active backup channel"},
        {"SbtGetFilesInfo", sendStrings(op::kSbtGetFilesInfo, 3, {"b", "a", "b"}), "false", "No active backup channel"},
        {"SbtGetFilesInfo negative count reads no names", sendStrings(op::kSbtGetFilesInfo, -3, {}), "false",
         "No active backup channel"},
        {"SbtRemoveFiles", sendStrings(op::kSbtRemoveFiles, 1, {"piece1"}), "false", "No connection to the KV-Relay"},
        {"SbtRemoveFiles count 0", sendStrings(op::kSbtRemoveFiles, 0, {}), "true", kSentinelError},
        {"SbtRemoveFiles negative count", sendStrings(op::kSbtRemoveFiles, -1, {}), "true", kSentinelError},
        {"SbtStartRestore",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtStartRestore);
             p.write_string("piece1");
             p.write_long_long(262144);
             return boolReply(p);
         },
         "false", "No connection to the KV-Relay"},
        {"SbtStartBackup",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtStartBackup);
             p.write_string("piece1");
             p.write_long_long(262144);
             p.write_long_long(100);
             return boolReply(p);
         },
         "false", "No connection to the KV-Relay"},
        {"GetErrStr",
         [](CDataPipeAccessor& p) {
             // Fetching the text does not clear it: the loop asks for the last error once more and
             // expects the same sentinel.
             p.SendOper(op::kGetErrStr);
             std::string text;
             p.read_string(text);
             return text;
         },
         kSentinelError, kSentinelError},
        {"SbtTlsSettings with CA file",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtTlsSettings);
             p.write_string("/etc/vqk/relay-ca.pem");
             p.write_bool(false);
             return boolReply(p);
         },
         "true", kSentinelError},
        {"SbtTlsSettings without CA file",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtTlsSettings);
             p.write_string("");
             p.write_bool(true);
             return boolReply(p);
         },
         "true", kSentinelError},
        {"SbtTransportSettings",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtTransportSettings);
             p.write_long_long(900);
             return boolReply(p);
         },
         "true", kSentinelError},
        {"SbtTransportSettings waiting for ever",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtTransportSettings);
             p.write_long_long(0);
             return boolReply(p);
         },
         "true", kSentinelError},
        {"SbtTransportSettings negative",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtTransportSettings);
             p.write_long_long(-1);
             return boolReply(p);
         },
         "false", "Reply timeout of -1 seconds is out of range (0 to 2147483647)"},
        {"SbtTransportSettings too large",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtTransportSettings);
             // One above the upper bound, 2147483648, fits only the 64-bit field. Narrowed to 32
             // bits before the check it would become negative, and the error text would show a
             // different number.
             p.write_long_long(op::kMaxReplyTimeoutSeconds + 1);
             return boolReply(p);
         },
         "false", "Reply timeout of 2147483648 seconds is out of range (0 to 2147483647)"},
        {"SbtExecRevision",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtExecRevision);
             std::int32_t revision = 0;
             p.read_int(revision);
             return std::to_string(revision);
         },
         std::to_string(op::kProxyRevision), kSentinelError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new process for each case, so no error, setting or half-read request of one case can
        // reach the next.
        ProxyLauncher proxy(VQK_PROXY_PATH);
        // Has to fail, as the commander is not connected, and leaves the sentinel text as the last
        // error. Without it an operation that sets no error could not be told from one that clears
        // it.
        ASSERT_FALSE(proxy.selectSet("Daily", kSentinelConfig));
        EXPECT_EQ(c.exchange(proxy.pipe()), c.reply);
        // Fetched straight after the exchange, before another request can replace the text.
        const std::string error = proxy.lastError();
        if (c.errorIsPrefix)
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        else
            EXPECT_EQ(error, c.error);
        // The reply had exactly its fields: the next exchange lines up.
        EXPECT_EQ(proxy.revision(), op::kProxyRevision);
        proxy.closePipes();
        EXPECT_EQ(proxy.waitExit(30000), 0);
    }
}

// The table above gives each operation its own process; here one process takes them one after
// another, and the last error must follow from step to step.
TEST(ProxyOperations, OneProxyServesAWholeSessionInOrder) {
    vqktest_support::TempDir dir;
    const std::string traceFile = dir.file("sbt.trc");
    ProxyLauncher proxy(VQK_PROXY_PATH);
    EXPECT_EQ(proxy.revision(), op::kProxyRevision);
    // The log-on fails, yet the level and the trace file given with it must stay in force, because
    // the last check counts a line traced by the later close.
    EXPECT_FALSE(proxy.initialize(1, traceFile));
    EXPECT_EQ(proxy.lastError().rfind(kConnectPrefix, 0), 0u);
    EXPECT_FALSE(proxy.selectSet("Daily", "/etc/vqk/sbt.cfg"));
    EXPECT_EQ(proxy.lastError(), "No backup set matches the provided logon info in '/etc/vqk/sbt.cfg'");
    // A backup attempt as the library makes it: abort, start, close.
    CDataPipeAccessor& p = proxy.pipe();
    // Aborting with no backup open still answers true, so the library can send it ahead of every
    // start.
    p.SendOper(op::kSbtClose);
    p.write_bool(true);
    EXPECT_EQ(boolReply(p), "true");
    p.SendOper(op::kSbtStartBackup);
    p.write_string("piece1");
    p.write_long_long(1 << 20);
    p.write_long_long(0);
    EXPECT_EQ(boolReply(p), "false");
    EXPECT_EQ(proxy.lastError(), "No connection to the KV-Relay");
    p.SendOper(op::kSbtEnd);
    EXPECT_EQ(boolReply(p), "true");
    // The trace is read only after the proxy has exited, when nothing can be added to it any more.
    // It must hold one sbtclose line for the one close request; SbtEnd adds none.
    proxy.closePipes();
    EXPECT_EQ(proxy.waitExit(30000), 0);
    // The commander traces at the level SbtProxyInitialize gave it.
    EXPECT_EQ(vqktest_support::traceLinesWith(traceFile, "sbtcommander::sbtclose").size(), 1u);
}

TEST(ProxyOperations, LargeBlockBeforeAnyBackupIsReadOffThePipeWhole) {
    // 1 MiB is far more than the pipe holds: the proxy must drain it for the
    // library's write to finish and the next request to line up.
    const std::string block(1 << 20, 'z');
    ProxyLauncher proxy(VQK_PROXY_PATH);
    CDataPipeAccessor& p = proxy.pipe();
    // The returned values count bytes written: 1 for the code, 8 for the count and, for the
    // buffer, the 1048576 bytes of the block alone.
    EXPECT_EQ(p.SendOper(op::kSbtWriteBuffer), 1);
    EXPECT_EQ(p.write_long_long(static_cast<std::int64_t>(block.size())), 8);
    EXPECT_EQ(p.write_buffer(block.data(), static_cast<std::int32_t>(block.size())), 1 << 20);
    EXPECT_EQ(boolReply(p), "false");
    EXPECT_EQ(proxy.lastError(), "No active backup channel");
    EXPECT_EQ(proxy.revision(), op::kProxyRevision);
}

TEST(ProxyOperations, StringLengthAboveTheBoundEndsTheProxyBeforeAnyDataArrives) {
    // Once the proxy allocated whatever a damaged length announced (up to
    // 2 GiB) and then waited for the bytes.
    for (std::int32_t length : {op::kMaxStringBytes + 1, INT32_MAX}) {
        ProxyLauncher proxy(VQK_PROXY_PATH);
        CDataPipeAccessor& p = proxy.pipe();
        // This request begins with a string, so the four bytes written next are taken as its
        // length. No text follows them, and the proxy has to end on the length alone. The lengths
        // tried are the first one above the bound and the largest an int32 can hold.
        ASSERT_EQ(p.SendOper(op::kSbtStartRestore), 1);
        ASSERT_EQ(p.write_int(length), 4);
        // ChildError calls exit with -1, of which the parent sees the low eight bits, 255.
        EXPECT_EQ(proxy.waitExit(30000), 255) << length;
    }
}

TEST(ProxyOperations, ErrorTextLongerThanThePipeCarriesIsCut) {
    ProxyLauncher proxy(VQK_PROXY_PATH);
    // The path is exactly as long as a string may be, so the request itself is accepted. The error
    // text quotes it between other words and so grows past the bound; it must come back with its
    // beginning kept and its end cut to kMaxStringBytes.
    const std::string longestPath(static_cast<std::size_t>(op::kMaxStringBytes), 'c');
    EXPECT_FALSE(proxy.selectSet("Daily", longestPath));
    const std::string text = proxy.lastError();
    EXPECT_EQ(text.size(), static_cast<std::size_t>(op::kMaxStringBytes));
    EXPECT_EQ(text.rfind("No backup set matches the provided logon info in 'ccc", 0), 0u);
    // A right answer here shows that the length sent with the cut text matched the bytes that
    // followed it.
    EXPECT_EQ(proxy.revision(), op::kProxyRevision);
}

namespace {

// Feeds a request body to readNameSet in this process.
class NameSetReader : public ::testing::Test {
protected:
    // Splits one pipe over two accessors, each with -1 in place of the end it lacks. Writing and
    // reading happen in the same thread, one after the other, so a test may send only as much as
    // the pipe can hold, or its write would block for ever.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        m_reader.reset(fds[0], -1);
        m_writer.reset(-1, fds[1]);
    }
    CDataPipeAccessor m_reader{-1, -1};
    CDataPipeAccessor m_writer{-1, -1};
};

}  // namespace

TEST_F(NameSetReader, NamesArriveSortedAndUniqueByExactBytes) {
    const std::vector<std::string> sent = {"b", "a", "b", "B", "a ", ""};
    for (const std::string& name : sent)
        ASSERT_GE(m_writer.write_string(name), 0);
    std::set<std::string> names = readNameSet(m_reader, static_cast<std::int32_t>(sent.size()));
    // Six strings give five names: the second "b" falls away, "B" and "a " stay apart from "b" and
    // "a", and the empty string counts as a name. In byte order "B" (0x42) comes before "a"
    // (0x61).
    EXPECT_EQ(names, (std::set<std::string>{"", "B", "a", "a ", "b"}));
}

TEST_F(NameSetReader, ZeroOrNegativeCountReadsNothing) {
    // A marker left in the pipe. If any of the three counts made readNameSet read, it would
    // swallow these bytes and the read_int at the end would not find 77.
    ASSERT_EQ(m_writer.write_int(77), 4);
    for (std::int32_t count : {0, -1, INT32_MIN})
        EXPECT_TRUE(readNameSet(m_reader, count).empty());
    std::int32_t next = 0;
    EXPECT_EQ(m_reader.read_int(next), 4);
    EXPECT_EQ(next, 77);
}

namespace {

// Every request code and its handler, in the table's order.
const std::vector<std::pair<unsigned char, OperationHandler>> kRequestHandlers = {
    {op::kSbtProxyInitialize, &Oper_SbtProxyInitialize},
    {op::kSbtListEraseCheck, &Oper_SbtListEraseCheck},
    {op::kSbtGetSetName, &Oper_SbtGetSetName},
    {op::kSbtEnd, &Oper_SbtEnd},
    {op::kSbtClose, &Oper_SbtClose},
    {op::kSbtReadBuffer, &Oper_SbtReadBuffer},
    {op::kSbtWriteBuffer, &Oper_SbtWriteBuffer},
    {op::kSbtGetFilesInfo, &Oper_SbtGetFilesInfo},
    {op::kSbtRemoveFiles, &Oper_SbtRemoveFiles},
    {op::kSbtStartRestore, &Oper_SbtStartRestore},
    {op::kSbtStartBackup, &Oper_SbtStartBackup},
    {op::kGetErrStr, &Oper_GetErrStr},
    {op::kSbtTlsSettings, &Oper_SbtTlsSettings},
    {op::kSbtTransportSettings, &Oper_SbtTransportSettings},
    {op::kSbtExecRevision, &Oper_SbtExecRevision},
};

}  // namespace

TEST(OperationTable, ListsEveryRequestCodeWithItsHandlerInOrderAndEndsWithTheEmptyHandler) {
    std::vector<std::pair<unsigned char, OperationHandler>> listed;
    const OperationEntry* entry = g_OperationList;
    // Only the null handler stops this walk, so a table without its closing entry would be read
    // past its end. The entry pointer is kept after the loop to check the code of that closing
    // entry.
    for (; entry->pHandler != nullptr; ++entry)
        listed.emplace_back(entry->nCode, entry->pHandler);
    EXPECT_EQ(listed, kRequestHandlers);
    EXPECT_EQ(entry->nCode, kOperationListEnd);
}

TEST(OperationTable, EveryByteFindsItsOwnHandlerOrNone) {
    // A code listed twice would hide its second handler; terminate, the end
    // marker and every unnamed byte have none.
    for (int byte = 0; byte <= 0xFF; ++byte) {
        // The loop counts in an int, because an unsigned char would wrap from 255 to 0 and the
        // condition would hold for ever.
        const unsigned char code = static_cast<unsigned char>(byte);
        OperationHandler expected = nullptr;
        // Does not stop at the first match, so with a code listed twice the later handler is
        // expected, and a lookup that returns the earlier one fails the comparison.
        for (const auto& request : kRequestHandlers) {
            if (request.first == code)
                expected = request.second;
        }
        EXPECT_EQ(findOperation(code), expected) << byte;
    }
    EXPECT_EQ(findOperation(op::kTerminate), nullptr);
    EXPECT_EQ(findOperation(kOperationListEnd), nullptr);
}

namespace {

// Start data for the simulated relay: a user, a set named daily with the number 7, and the grant
// of that set to the user, without which start could not select it.
const char kRelayUsers[] = "user backup secret\nset 7 daily\ngrant backup 7\n";

// A proxy logged on at a running stand-in, with its backup set chosen.
class ProxyOnRelay : public ::testing::Test {
protected:
    // May be called more than once in a test; each call replaces both processes. The relay is
    // started first because the proxy's log-on needs its port.
    void start(const std::vector<std::string>& relayOptions, const std::string& setName = "daily") {
        m_pProxy.reset();  // a proxy of an earlier start goes before its stand-in
        m_pRelay.reset(new kvrelay_test::CSimProcess(kRelayUsers, relayOptions));
        m_pProxy.reset(new ProxyLauncher(VQK_PROXY_PATH));
        const std::string base = "http://127.0.0.1:" + std::to_string(m_pRelay->streamPort());
        ASSERT_TRUE(m_pProxy->initialize(0, "", base));
        ASSERT_TRUE(m_pProxy->selectSet(setName, "/etc/vqk/sbt.cfg"));
    }
    kvrelay_test::CSimProcess& relay() { return *m_pRelay; }
    ProxyLauncher& proxy() { return *m_pProxy; }

private:
    // Members are destroyed in reverse order of declaration, so with the relay declared first the
    // proxy goes before it at the end of a test, just as in start.
    std::unique_ptr<kvrelay_test::CSimProcess> m_pRelay;
    std::unique_ptr<ProxyLauncher> m_pProxy;
};

// SbtStartBackup for a piece of blockSize blocks; the answer.
std::string startBackup(CDataPipeAccessor& p, const std::string& name, std::int64_t blockSize) {
    p.SendOper(op::kSbtStartBackup);
    p.write_string(name);
    p.write_long_long(blockSize);
    p.write_long_long(1);
    return boolReply(p);
}

// SbtWriteBuffer with one block; the answer.
std::string writeBlock(CDataPipeAccessor& p, const std::string& block) {
    p.SendOper(op::kSbtWriteBuffer);
    p.write_long_long(static_cast<std::int64_t>(block.size()));
    p.write_buffer(block.data(), static_cast<std::int32_t>(block.size()));
    return boolReply(p);
}

}  // namespace

// The set is asked for as DAILY although the relay knows it as daily. Since start demands that
// selectSet succeeds, this also checks that upper and lower case are not told apart.
TEST_F(ProxyOnRelay, RemoteFailuresAnswerFalseOrMinusOneAndTheProxyGoesOn) {
    // The connection closes once the log-on and the set list are answered, so
    // every later remote call fails inside its operation.
    start({"--close-after-frames", "2"}, "DAILY");
    CDataPipeAccessor& p = proxy().pipe();
    struct Case {
        const char* name;
        Exchange exchange;
    };
    const std::vector<Case> cases = {
        {"SbtGetFilesInfo", sendStrings(op::kSbtGetFilesInfo, 1, {"piece1"})},
        {"SbtRemoveFiles", sendStrings(op::kSbtRemoveFiles, 1, {"piece1"})},
        {"SbtStartRestore",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtStartRestore);
             p.write_string("piece1");
             p.write_long_long(262144);
             return boolReply(p);
         }},
        {"SbtStartBackup",
         [](CDataPipeAccessor& p) {
             p.SendOper(op::kSbtStartBackup);
             p.write_string("piece1");
             p.write_long_long(262144);
             p.write_long_long(100);
             return boolReply(p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.exchange(p), "false");
        // The wording depends on how the broken connection is noticed, so only the presence of a
        // text is checked.
        const std::string error = proxy().lastError();
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(proxy().revision(), op::kProxyRevision) << "the proxy still serves";
    }
    // A read without a started restore answers -1 and nothing else.
    p.SendOper(op::kSbtReadBuffer);
    // Starts at 0 so that a missing reply differs from the expected -1.
    std::int64_t n = 0;
    p.read_long_long(n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(proxy().revision(), op::kProxyRevision);
    proxy().closePipes();
    EXPECT_EQ(proxy().waitExit(30000), 0);
}

TEST(ProxyOperations, FailedKeepAliveIsTracedAndTheLoopGoesOn) {
    vqktest_support::TempDir dir;
    const std::string traceFile = dir.file("sbt.trc");
    kvrelay_test::CSimProcess relay(kRelayUsers, {"--close-after-frames", "2"});
    const std::string base = "http://127.0.0.1:" + std::to_string(relay.streamPort());
    ProxyLauncher proxy(VQK_SHORTIDLE_PROXY_PATH);
    ASSERT_TRUE(proxy.initialize(0, traceFile, base));
    // The test waits for two of these lines: the second can appear only if the proxy's loop
    // outlived the first failure. No request is sent meanwhile, so the keep-alives come from the
    // proxy itself.
    const std::string failure = "sbtcommander::keepAlive failed: ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the trace file and gives up after 30 seconds; the check after the loop then reports
    // the lines as missing.
    while (vqktest_support::traceLinesWith(traceFile, failure).size() < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(vqktest_support::traceLinesWith(traceFile, failure).size(), 2u) << "traced at level 0, every time";
    EXPECT_EQ(proxy.revision(), op::kProxyRevision);
    EXPECT_EQ(proxy.lastError(), "") << "the library's last error is left alone";
}

TEST_F(ProxyOnRelay, LibraryGoingAwayMidSessionEndsTheConnectedProxyWithStatusZero) {
    start({});
    // A backup is open, its sends possibly still in flight, when the library
    // goes: the stream connection's thread is still running at exit.
    CDataPipeAccessor& p = proxy().pipe();
    ASSERT_EQ(startBackup(p, "gone_piece", 65536), "true");
    // Exactly the block size announced by startBackup, since a block of any other size is refused.
    const std::string block(65536, 'g');
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(writeBlock(p, block), "true");
    proxy().closePipes();
    EXPECT_EQ(proxy().waitExit(30000), 0);
}

TEST_F(ProxyOnRelay, BlockIsAcknowledgedBeforeItsSendAndAFailedSendFailsTheLaterWritesAndTheClose) {
    start({"--fault-send-data", "2"});
    CDataPipeAccessor& p = proxy().pipe();
    ASSERT_EQ(startBackup(p, "faulted_piece", 4096), "true");
    const std::string block(4096, 'f');
    auto write = [&] { return writeBlock(p, block); };
    // The second block's fault comes back after its write was acknowledged;
    // from then on every write is refused with the fault's text.
    EXPECT_EQ(write(), "true");
    EXPECT_EQ(write(), "true");
    // Counts acknowledged writes, starting with the two above. The refused write ends the loop
    // uncounted, so a value below 2000 means that a refusal did arrive; the pause of a millisecond
    // gives the fault time to come back.
    int written = 2;
    while (written < 2000 && write() == "true") {
        ++written;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_LT(written, 2000) << "the failed send never reached a write";
    // Kept for comparison: neither the refused write nor the failed close below may replace the
    // text of the first failure.
    const std::string failure = proxy().lastError();
    EXPECT_NE(failure.find("SendMoreData"), std::string::npos) << failure;
    EXPECT_EQ(write(), "false");
    // False asks for a close without abort, which would commit a sound piece. Here it must answer
    // false, and the relay's call log must show no commit.
    p.SendOper(op::kSbtClose);
    p.write_bool(false);
    EXPECT_EQ(boolReply(p), "false");
    EXPECT_EQ(proxy().lastError(), failure);
    EXPECT_EQ(relay().callLog().find("CommitBackup"), std::string::npos) << relay().callLog();
    proxy().closePipes();
    EXPECT_EQ(proxy().waitExit(30000), 0);
}

// Only a whole block, as the pipe announced it, is sent. Any other is read off
// the pipe and refused, and its piece fails: the later writes are refused
// too, and the close without abort cancels the piece and answers false with
// the refusal's text.
TEST_F(ProxyOnRelay, ABlockThatIsNotWholeOrNotAsAnnouncedFailsItsPiece) {
    const std::int64_t blockSize = 4096;
    struct Case {
        const char* name;
        std::int64_t count;       // announced
        std::size_t bufferBytes;  // sent
        std::string failure;
    };
    // The expected texts fix the order of the checks: the announced count is compared with the
    // buffer first, the block size second. A buffer of 4097 bytes announced as 4096 is therefore
    // reported as a mismatch, though it also exceeds the transfer buffer, while 5000 announced as
    // 5000 passes the first check and fails the second.
    const std::vector<Case> cases = {
        {"longer than the block size", 5000, 5000, "Block of 5000 bytes exceeds the transfer buffer of 4096 bytes"},
        {"shorter than the block size", 100, 100,
         "Block of 100 bytes is shorter than the transfer block size of 4096 bytes"},
        {"buffer shorter than announced", blockSize, 100, "Block of 100 bytes does not match the 4096 bytes announced"},
        {"buffer longer than announced", blockSize, 4097,
         "Block of 4097 bytes does not match the 4096 bytes announced"},
        {"count 0", 0, 0, "Block of 0 bytes is shorter than the transfer block size of 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay for each case, so that the call log searched at the end holds the calls of
        // this case alone.
        start({});
        CDataPipeAccessor& p = proxy().pipe();
        ASSERT_EQ(startBackup(p, "holed_piece", blockSize), "true");
        const std::string block(static_cast<std::size_t>(blockSize), 'w');
        // One good block goes first, so the refusal hits a piece that is already under way.
        ASSERT_EQ(writeBlock(p, block), "true");
        p.SendOper(op::kSbtWriteBuffer);
        p.write_long_long(c.count);
        // With count 0 the proxy reads no buffer, so one sent here would be taken for the next
        // request.
        if (c.count > 0) {
            const std::string sent(c.bufferBytes, 'x');
            p.write_buffer(sent.data(), static_cast<std::int32_t>(sent.size()));
        }
        EXPECT_EQ(boolReply(p), "false");
        EXPECT_EQ(proxy().lastError(), c.failure);
        EXPECT_EQ(proxy().revision(), op::kProxyRevision) << "the next request starts in place";
        EXPECT_EQ(writeBlock(p, block), "false") << "the piece has failed";
        p.SendOper(op::kSbtClose);
        p.write_bool(false);
        EXPECT_EQ(boolReply(p), "false");
        EXPECT_EQ(proxy().lastError(), c.failure);
        EXPECT_EQ(relay().callLog().find("CommitBackup"), std::string::npos) << relay().callLog();
        EXPECT_NE(relay().callLog().find("CancelBackup"), std::string::npos) << relay().callLog();
    }
}

TEST(ProxyOperations, TheReplyTimeoutFailsALogOnToAStoppedRelay) {
    kvrelay_test::CSimProcess relay(kRelayUsers);
    relay.suspend();  // its connections are accepted by the system, but nothing answers
    ProxyLauncher proxy(VQK_PROXY_PATH);
    CDataPipeAccessor& p = proxy.pipe();
    // The timeout has to be set before initialize, because the log-on is the call it must limit.
    p.SendOper(op::kSbtTransportSettings);
    p.write_long_long(1);
    ASSERT_EQ(boolReply(p), "true");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(proxy.initialize(0, "", relay.url("")));
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(proxy.lastError(), std::string(kConnectPrefix) + "No reply from the KV-Relay in 1 seconds");
    // The lower bound shows that the proxy waited out its second instead of failing at once, with
    // a small tolerance. The upper one is wide and only rules out a wait that ignores the setting.
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 30.0);
    relay.resume();
    proxy.closePipes();
    EXPECT_EQ(proxy.waitExit(30000), 0);
}

TEST(ProxyOperations, TlsSettingsReachTheStreamToTheRelay) {
    vqktest_support::TempDir dir;
    // The certificate files lie in the temporary directory, which is declared before the relay and
    // so outlives it.
    const transport_testing::CTestPki pki = transport_testing::generateTestPki(dir.path());
    kvrelay_test::CSimProcess relay(kRelayUsers, {"--cert", pki.trusted.certFile, "--key", pki.trusted.keyFile});
    const std::string base = "https://127.0.0.1:" + std::to_string(relay.tlsPort());
    for (bool withCa : {true, false}) {
        SCOPED_TRACE(withCa);
        ProxyLauncher proxy(VQK_PROXY_PATH);
        CDataPipeAccessor& p = proxy.pipe();
        p.SendOper(op::kSbtTlsSettings);
        // Only this string changes between the two rounds, the flag after it stays true. The
        // log-on must succeed with the CA file and fail without it, which shows that the setting
        // reaches the connection.
        p.write_string(withCa ? pki.caFile : std::string());
        p.write_bool(true);
        ASSERT_EQ(boolReply(p), "true");
        EXPECT_EQ(proxy.initialize(0, "", base), withCa) << proxy.lastError();
    }
}
