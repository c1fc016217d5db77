/*
 * Runs CBackupStream on a real backup channel whose calls end in a scripted dispatcher. The tests
 * queue one answer for each call they expect, send blocks, close the piece, and compare the
 * recorded call bodies with the count and CRC-32 worked out from the same bytes. While the
 * dispatcher holds asynchronous answers, sends stay in flight until the test releases or fails
 * them, which is how the waits in send and close are reached. The fixture has already started a
 * piece when a test body begins.
 */
#include "session/backup_stream.h"

#include "crc32.h"
#include "testing/scripted_dispatcher.h"
#include "stub_test_replies.h"
#include "temp_dir.h"
#include "text_lines.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using hessiancln_test::CScriptedDispatcher;
using stub_test::callOf;
using stub_test::kNullReply;

namespace {

// The stream counts the size given to start, not the length of the buffer, so the blocks sent here
// must be exactly this long.
const std::int64_t kBlock = 1000;

std::uint32_t crcOf(const std::string& bytes) { return CCrc32::update(0, bytes.data(), bytes.size()); }

// Byte i is i * 7 + seed * 13 + 1, cut to eight bits: block(1) begins 14, 21, 28 and block(2)
// begins 27, 34, 41. Blocks of different seeds thus differ, and a lost or swapped block shows in
// the checksum.
std::string block(unsigned seed) {
    std::string data(kBlock, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + seed * 13 + 1);
    return data;
}

// The CommitBackup call a piece of these bytes is committed with.
std::string commitCall(const std::string& bytes) {
    std::string arguments;
    hessianser::write_int64(static_cast<std::int64_t>(bytes.size()), arguments);
    // Written as a signed 32-bit number, as close passes it: a checksum above 0x7FFFFFFF goes out
    // negative. The byte count must come first, in the order of CommitBackup's arguments.
    hessianser::write_int32(static_cast<std::int32_t>(crcOf(bytes)), arguments);
    return callOf("CommitBackup", arguments);
}

// A transfer buffer holding the bytes.
CTransferBufferPool::CBuffer bufferOf(const std::string& bytes) {
    // Static, so the pool outlives the fixture and any buffer a send still holds.
    static CTransferBufferPool pool(0);
    CTransferBufferPool::CBuffer buffer = pool.acquire(bytes.size());
    bytes.copy(buffer.data, bytes.size());
    return buffer;
}

// A backup stream on a channel whose calls a scripted dispatcher answers.
class BackupStream : public ::testing::Test {
protected:
    BackupStream() : channel(boost::make_shared<hessiancln::SBTBackupChannel>("http://relay/sbt/backup/1", false)) {
        channel->setDispatcher(dispatcher);
        // Level 0 on purpose: failure lines are expected in the file even then, and a test below
        // reads them back.
        trace.setTarget(0, dir.file("sbt.trc"));
        stream.start(kBlock);
    }

    // The method names of the calls made so far, in order.
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const CScriptedDispatcher::Call& call : dispatcher->calls()) {
            // A call is recognised by its method name occurring in the encoded body; a call of
            // another method would not be listed.
            for (const char* method : {"SendMoreData", "CommitBackup", "CancelBackup"})
                if (call.body.find(method) != std::string::npos)
                    names.push_back(method);
        }
        return names;
    }

    vqktest_support::TempDir dir;
    boost::shared_ptr<CScriptedDispatcher> dispatcher = boost::make_shared<CScriptedDispatcher>();
    boost::shared_ptr<hessiancln::SBTBackupChannel> channel;
    CCommanderTrace trace;
    // Declared after trace because the stream keeps a reference to it: members are destroyed in
    // reverse order, so the trace goes last.
    CBackupStream stream{trace};
};

}  // namespace

TEST_F(BackupStream, CommitCarriesTheCountAndCrcOfTheAcknowledgedBlocks) {
    const std::string data = block(1) + block(2) + block(3);
    for (int i = 0; i < 3; ++i)
        dispatcher->addReply(kNullReply);
    // This fourth answer is for CommitBackup.
    dispatcher->addReply(kNullReply);
    for (int i = 0; i < 3; ++i)
        stream.send(*channel, bufferOf(data.substr(static_cast<std::size_t>(i * kBlock), kBlock)));
    // Answers are not held here, so the completions have run by the time the sends return and the
    // totals can be read before close.
    EXPECT_EQ(stream.bytesSent(), 3 * kBlock);
    EXPECT_EQ(stream.crc(), crcOf(data));
    std::string error;
    EXPECT_EQ(stream.close(*channel, false, error), CBackupStream::CloseOutcome::Committed);
    EXPECT_EQ(dispatcher->calls().back().body, commitCall(data));
    EXPECT_FALSE(stream.active());
}

// With no send there is nothing to combine, so close commits the zero count and zero checksum that
// start set.
TEST_F(BackupStream, ClosingAnEmptyPieceCommitsZeroBytesWithChecksumZero) {
    dispatcher->addReply(kNullReply);
    std::string error;
    EXPECT_EQ(stream.close(*channel, false, error), CBackupStream::CloseOutcome::Committed);
    EXPECT_EQ(dispatcher->calls().back().body, commitCall(""));
}

TEST_F(BackupStream, CloseWaitsForAnswersThatArriveOnAnotherThread) {
    dispatcher->holdAsyncAnswers(true);
    // Three answers for the sends and one for the commit.
    for (int i = 0; i < 4; ++i)
        dispatcher->addReply(kNullReply);
    const std::string data = block(4) + block(5) + block(6);
    for (int i = 0; i < 3; ++i)
        stream.send(*channel, bufferOf(data.substr(static_cast<std::size_t>(i * kBlock), kBlock)));
    ASSERT_EQ(dispatcher->heldCount(), 3u);

    CBackupStream::CloseOutcome outcome = CBackupStream::CloseOutcome::NotActive;
    std::string error;
    // Close blocks until the answers come, so it needs its own thread. Its outcome and error are
    // read only after the join.
    std::thread closer([&] { outcome = stream.close(*channel, false, error); });
    // Gives close time to reach its wait. If the thread starts late, an early commit could go
    // unnoticed, but correct code does not fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(methods().size(), 3u) << "no commit while sends are outstanding";
    std::thread answers([&] { dispatcher->releaseHeld(); });
    answers.join();
    closer.join();
    EXPECT_EQ(outcome, CBackupStream::CloseOutcome::Committed);
    EXPECT_EQ(dispatcher->calls().back().body, commitCall(data));
}

TEST_F(BackupStream, ASendBeyondTheWindowWaitsForTheOldestAnswer) {
    dispatcher->holdAsyncAnswers(true);
    // The loop runs kMaxPendingSends + 2 times, 10 with a window of 8: eight sends that fill the
    // window, the one beyond it, and the commit.
    for (int i = 0; i <= CBackupStream::kMaxPendingSends + 1; ++i)
        dispatcher->addReply(kNullReply);
    std::string data;
    for (int i = 0; i < CBackupStream::kMaxPendingSends; ++i) {
        data += block(static_cast<unsigned>(i));
        stream.send(*channel, bufferOf(block(static_cast<unsigned>(i))));
    }
    ASSERT_EQ(dispatcher->heldCount(), static_cast<std::size_t>(CBackupStream::kMaxPendingSends));

    data += block(99);
    std::thread sender([&] { stream.send(*channel, bufferOf(block(99))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(methods().size(), static_cast<std::size_t>(CBackupStream::kMaxPendingSends))
        << "the send beyond the window left before an answer came";
    // One answer takes the pending count from 8 to 7; the waiting send wakes and brings it back to
    // 8.
    std::thread answers([&] { dispatcher->releaseHeld(1); });
    answers.join();
    sender.join();
    EXPECT_EQ(methods().size(), static_cast<std::size_t>(CBackupStream::kMaxPendingSends + 1));

    dispatcher->holdAsyncAnswers(false);
    // Eight answers are still held, seven from the first window and that of the extra block. They
    // must be released before close, which would otherwise wait on this same thread without end.
    dispatcher->releaseHeld();
    std::string error;
    EXPECT_EQ(stream.close(*channel, false, error), CBackupStream::CloseOutcome::Committed);
    // The checksums are combined in the order the answers arrive, so this matches only when they
    // were released in the order of the sends.
    EXPECT_EQ(dispatcher->calls().back().body, commitCall(data));
}

TEST_F(BackupStream, AnUnacknowledgedBlockCancelsThePieceInsteadOfCommittingIt) {
    struct Case {
        const char* name;
        int failingSend;   // 1-based
        bool raise;        // the call cannot leave (else its answer is a failure)
    };
    for (const Case& c : {Case{"first answer fails", 1, false}, Case{"last answer fails", 3, false},
                          Case{"second call cannot leave", 2, true}}) {
        SCOPED_TRACE(c.name);
        // Each case has its own stream, while the dispatcher and the trace file are shared by all
        // three.
        CBackupStream piece(trace);
        piece.start(kBlock);
        // The dispatcher still lists the calls of earlier cases; the search for a commit below
        // starts from here.
        const std::size_t callsBefore = dispatcher->calls().size();
        const std::string text = c.raise ? "cannot encode" : "Stream connection terminated";
        for (int i = 1; i <= 3; ++i) {
            std::string error;
            // A failure of send 1 ends the loop at i = 2, and one of send 2 at i = 3. When send 3
            // fails no write follows, so close is the first to report it.
            if (!piece.canSend(error)) {
                EXPECT_EQ(error, text) << "a later write is refused with the send's text";
                break;
            }
            if (i != c.failingSend) {
                dispatcher->addReply(kNullReply);
                piece.send(*channel, bufferOf(block(i)));
            } else if (c.raise) {
                dispatcher->addRaise(text);
                // The exception leaves send only after the pending count has been taken back;
                // otherwise the close below would wait for an answer that never comes.
                EXPECT_THROW(piece.send(*channel, bufferOf(block(i))), std::runtime_error);
            } else {
                dispatcher->addFailure(text);
                piece.send(*channel, bufferOf(block(i)));
            }
        }
        // For the CancelBackup call that close makes in place of a commit.
        dispatcher->addReply(kNullReply);
        std::string error;
        EXPECT_EQ(piece.close(*channel, false, error), CBackupStream::CloseOutcome::SendFailed);
        EXPECT_EQ(error, text);
        const std::vector<CScriptedDispatcher::Call> calls = dispatcher->calls();
        EXPECT_EQ(calls.back().body, callOf("CancelBackup"));
        for (std::size_t i = callsBefore; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].body.find("CommitBackup"), std::string::npos);
    }
    const std::string traceText = vqktest_support::readFile(dir.file("sbt.trc"));
    // Two cases fail through their answer and one through the raise. Each failed send writes one
    // line, and the cancels succeed and add none.
    EXPECT_EQ(vqktest_support::linesWith(traceText, "ASYNC data transfer error: 'Stream connection terminated'").size(),
              2u)
        << "written at trace level 0 too";
    EXPECT_EQ(vqktest_support::linesWith(traceText, "ASYNC data transfer error: 'cannot encode'").size(), 1u);
}

TEST_F(BackupStream, AConnectionThatFailsWithSendsOutstandingFailsThePiece) {
    dispatcher->holdAsyncAnswers(true);
    for (int i = 0; i < 3; ++i)
        dispatcher->addReply(kNullReply);
    for (int i = 0; i < 3; ++i)
        stream.send(*channel, bufferOf(block(static_cast<unsigned>(i))));
    // The first block is acknowledged and the other two fail, so the count stays at 1000 and no
    // send is left for close to wait for.
    dispatcher->releaseHeld(1);
    dispatcher->failHeld("Stream connection terminated");
    dispatcher->addReply(kNullReply);
    std::string error;
    EXPECT_EQ(stream.close(*channel, false, error), CBackupStream::CloseOutcome::SendFailed);
    EXPECT_EQ(error, "Stream connection terminated");
    EXPECT_EQ(stream.bytesSent(), kBlock) << "only the acknowledged block counts";
}

TEST_F(BackupStream, CancelAndAClosedPieceCommitNothing) {
    dispatcher->addReply(kNullReply);
    stream.send(*channel, bufferOf(block(1)));
    dispatcher->addReply(kNullReply);
    std::string error;
    EXPECT_EQ(stream.close(*channel, true, error), CBackupStream::CloseOutcome::Cancelled);
    // The first close ended the piece, so this one returns before it touches the channel and needs
    // no queued answer.
    EXPECT_EQ(stream.close(*channel, false, error), CBackupStream::CloseOutcome::NotActive);
    EXPECT_EQ(methods(), (std::vector<std::string>{"SendMoreData", "CancelBackup"}));
}

TEST_F(BackupStream, ARefusedCommitIsRaised) {
    dispatcher->addReply(stub_test::faultReply("ServiceException", "CommitBackup refused: checksum"));
    std::string error;
    EXPECT_THROW(stream.close(*channel, false, error), std::exception);
    // Close marks the piece inactive before it calls CommitBackup, so the piece is over even when
    // the commit raises.
    EXPECT_FALSE(stream.active());
}

TEST_F(BackupStream, ANewPieceStartsItsCountAndChecksumAfresh) {
    dispatcher->addReply(kNullReply);
    stream.send(*channel, bufferOf(block(9)));
    dispatcher->addReply(kNullReply);
    std::string error;
    ASSERT_EQ(stream.close(*channel, false, error), CBackupStream::CloseOutcome::Committed);
    // Close leaves the count of 1000 and its checksum readable; it is start that clears them,
    // along with any failure kept from the piece before.
    stream.start(kBlock);
    EXPECT_EQ(stream.bytesSent(), 0);
    EXPECT_EQ(stream.crc(), 0u);
    EXPECT_TRUE(stream.active());
    EXPECT_TRUE(stream.canSend(error));
}
