/*
 * Runs the restore stream against a dispatcher that answers from a script, so no network is
 * involved. Unless answers are held, they settle inside the issuing call, and one start can fill
 * the queue on the test's own thread. With answers held, a test settles them in chosen numbers and
 * can check exact counts of reads and queued answers. The script has to be in place before start,
 * which issues the first reads.
 */
#include "session/restore_stream.h"

#include "testing/scripted_dispatcher.h"
#include "stub_test_replies.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using hessiancln_test::CScriptedDispatcher;
using stub_test::kNullReply;
using stub_test::replyOf;

namespace {

const int kBlock = 100;

// The step of 11 is odd, so the byte values repeat only after 256 positions. Neighbouring 100-byte
// blocks therefore differ, and a swapped, repeated or shifted block shows in a comparison.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 11 + 3);
    return data;
}

// A ReceiveMore answer carrying these bytes (none: the end of the data).
std::string dataReply(const std::string& bytes) {
    std::string value;
    hessianser::write_binary(bytes, value);
    return replyOf(value);
}

std::string joined(const std::vector<CDataSpan>& spans) {
    std::string bytes;
    for (const CDataSpan& span : spans)
        bytes.append(span.data, span.size);
    return bytes;
}

// A restore stream on a channel whose calls a scripted dispatcher answers.
class RestoreStream : public ::testing::Test {
protected:
    RestoreStream()
        : channel(boost::make_shared<hessiancln::SBTRestoreChannel>("http://relay/sbt/restore/1", false)) {
        channel->setDispatcher(dispatcher);
    }

    // Scripts answers of answerSize bytes cut from data, then the end, which
    // the KV-Relay answers to every read that still comes (each read and each
    // answer may ask for one more).
    void scriptPiece(const std::string& data, std::size_t answerSize) {
        std::size_t answers = 0;
        for (std::size_t at = 0; at < data.size(); at += answerSize, ++answers)
            dispatcher->addReply(dataReply(data.substr(at, answerSize)));
        // Three data answers are followed by 2 * 3 + 2 * 5 = 16 end answers; an empty piece gets
        // just the ten.
        for (std::size_t i = 0; i < 2 * answers + 2 * CRestoreStream::kReadAhead; ++i)
            dispatcher->addReply(dataReply(""));
    }

    std::size_t receiveCalls() const { return dispatcher->calls().size(); }

    // Starts the stream with its answers held, as a connection answers later
    // on its own thread: waits for the first reads, then settles them with
    // `settle` (run on this thread) and returns what start returned.
    bool startHeld(std::string& error, const std::function<void()>& settle) {
        dispatcher->holdAsyncAnswers(true);
        bool started = false;
        // start blocks until an answer arrives, and this thread is the one that releases answers,
        // so start needs its own thread. The join below also makes `started` and `error` ready to
        // read.
        std::thread starter([&] { started = stream.start(channel, kBlock, error); });
        EXPECT_TRUE(dispatcher->waitForHeld(CRestoreStream::kReadAhead));
        EXPECT_EQ(receiveCalls(), static_cast<std::size_t>(CRestoreStream::kReadAhead));
        settle();
        starter.join();
        return started;
    }
    bool startHeldAndAnswerOne(std::string& error) {
        return startHeld(error, [this] { dispatcher->releaseHeld(1); });
    }

    // Answers whatever is still held, then closes the stream.
    void finish() {
        // Holding is switched off first, so reads requested by the released answers settle at
        // once. Without the release, close would wait forever for the held reads.
        dispatcher->holdAsyncAnswers(false);
        dispatcher->releaseHeld();
        stream.close();
    }

    boost::shared_ptr<CScriptedDispatcher> dispatcher = boost::make_shared<CScriptedDispatcher>();
    boost::shared_ptr<hessiancln::SBTRestoreChannel> channel;
    CRestoreStream stream;
};

}  // namespace

TEST_F(RestoreStream, AnswersOfAnySizeReassembleIntoWholeBlocks) {
    struct Case {
        std::size_t pieceSize;
        std::size_t answerSize;
    };
    // Answers of 150 bytes leave a rest for the next block, and 7-byte answers straddle blocks
    // because 100 is 14 * 7 + 2. Pieces of 240 and 99 bytes end in a partial block, and the last
    // piece has no data at all.
    const Case cases[] = {
        {3 * kBlock, kBlock},          {3 * kBlock, kBlock / 2}, {3 * kBlock, 3 * kBlock / 2},
        {3 * kBlock, 7},               {3 * kBlock, 1},          {2 * kBlock + 40, kBlock},
        {2 * kBlock + 40, kBlock / 3}, {kBlock - 1, kBlock},     {0, kBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("piece " + std::to_string(c.pieceSize) + ", answers of " + std::to_string(c.answerSize));
        // End answers left over from one case would otherwise be served to the next, so every case
        // gets a new script.
        dispatcher = boost::make_shared<CScriptedDispatcher>();
        channel->setDispatcher(dispatcher);
        const std::string data = pattern(c.pieceSize);
        scriptPiece(data, c.answerSize);
        CRestoreStream piece;
        std::string error;
        ASSERT_TRUE(piece.start(channel, kBlock, error)) << error;
        std::string restored;
        std::vector<CDataSpan> spans;
        std::int64_t n = 0;
        while ((n = piece.nextBlock(spans, error)) > 0) {
            ASSERT_EQ(n, kBlock);
            ASSERT_EQ(joined(spans).size(), static_cast<std::size_t>(kBlock));
            restored += joined(spans);
        }
        // A piece that stops inside a block still ends with 0, not -1. Of 240 bytes, 200 are then
        // compared; of 99, none.
        EXPECT_EQ(n, 0) << error;
        // The bytes of a last, partial block are not handed on.
        EXPECT_TRUE(restored == data.substr(0, data.size() / kBlock * kBlock));
        piece.close();
    }
}

TEST_F(RestoreStream, FiveReadsAreInFlightFromTheStartAndEveryAnswerTopsThemUp) {
    scriptPiece(pattern(10 * kBlock), kBlock);
    std::string error;
    EXPECT_TRUE(startHeldAndAnswerOne(error)) << error;
    // The completion ran on this thread before startHeld returned, so the counts are settled: 5 -
    // 1 + 1 = 5 pending after six calls.
    EXPECT_EQ(stream.pendingReads(), CRestoreStream::kReadAhead) << "the answer's completion asked for one more";
    EXPECT_EQ(receiveCalls(), static_cast<std::size_t>(CRestoreStream::kReadAhead + 1));
    finish();
}

TEST_F(RestoreStream, ASlowReaderHoldsABoundedNumberOfAnswers) {
    scriptPiece(pattern(40 * kBlock), kBlock);
    std::string error;
    ASSERT_TRUE(stream.start(channel, kBlock, error)) << error;
    // Answered at once, the reads stop when enough answers wait.
    EXPECT_EQ(stream.queuedAnswers(), CRestoreStream::kMaxQueuedAnswers);
    EXPECT_EQ(stream.pendingReads(), 0);
    EXPECT_EQ(receiveCalls(), static_cast<std::size_t>(CRestoreStream::kMaxQueuedAnswers));
    // Each read makes room for one more answer and asks for it.
    std::vector<CDataSpan> spans;
    // The first read finds 8 answers queued, asks for nothing and leaves 7. The second asks before
    // it takes, so the ninth call brings the queue back to 8 and the read leaves 7 again.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(stream.nextBlock(spans, error), kBlock);
    EXPECT_EQ(stream.queuedAnswers(), CRestoreStream::kMaxQueuedAnswers - 1);
    EXPECT_EQ(receiveCalls(), static_cast<std::size_t>(CRestoreStream::kMaxQueuedAnswers + 1));
    stream.close();
}

TEST_F(RestoreStream, BuffersOfAnswersHandedOnTakeInTheNextAnswers) {
    const std::string data = pattern(20 * kBlock);
    scriptPiece(data, kBlock);
    std::string error;
    ASSERT_TRUE(stream.start(channel, kBlock, error)) << error;
    std::string restored;
    std::vector<CDataSpan> spans;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(stream.nextBlock(spans, error), kBlock) << error;
        restored += joined(spans);
        // Checked while the stream is running, because each read recycles the answers that the
        // read before it used up.
        EXPECT_LE(stream.spareBuffers(), CRestoreStream::kMaxSpareBuffers);
    }
    EXPECT_TRUE(restored == data) << "a recycled buffer never overwrites bytes still to be handed on";
    const std::vector<std::size_t> left = dispatcher->capacitiesLeftInReplies();
    ASSERT_GE(left.size(), 20u);
    // The first answers arrive before any was handed on; from the second
    // read on, each answer leaves the buffer of one already handed on.
    const std::size_t answerSize = dataReply(pattern(kBlock)).size();
    // A capacity as large as a whole encoded reply shows that a used buffer was left behind. The
    // measure is the full reply, which is longer than its 100 data bytes, because the reply string
    // is what gets recycled.
    for (std::size_t i = CRestoreStream::kMaxQueuedAnswers + 1; i < 20; ++i)
        EXPECT_GE(left[i], answerSize) << "answer " << i;
    stream.close();
    EXPECT_EQ(stream.spareBuffers(), 0u) << "a closed stream keeps no buffers";
}

TEST_F(RestoreStream, AFailedReadFailsTheNextBlockEvenWithDataQueued) {
    dispatcher->addReply(dataReply(pattern(kBlock)));
    dispatcher->addReply(dataReply(pattern(kBlock)));
    dispatcher->addFailure("RESTORE_FAIL");
    std::string error;
    ASSERT_TRUE(startHeldAndAnswerOne(error)) << error;
    dispatcher->releaseHeld(2);  // more data, then the failure
    // The failure adds nothing to the queue: one answer from the start and one from this release
    // make 2. Both are whole blocks, yet the read below must refuse them.
    EXPECT_EQ(stream.queuedAnswers(), 2);
    std::vector<CDataSpan> spans;
    EXPECT_EQ(stream.nextBlock(spans, error), -1);
    EXPECT_EQ(error, "RESTORE_FAIL");
    EXPECT_TRUE(spans.empty());
    finish();
}

TEST_F(RestoreStream, StartFailsWithTheTextOfAFirstFailingRead) {
    struct Case {
        const char* name;
        std::function<void(CScriptedDispatcher&)> script;
        std::string error;
    } cases[] = {
        {"remote fault", [](CScriptedDispatcher& d) { d.addReply(stub_test::faultReply("E", "RESTORE_FAIL")); },
         "RESTORE_FAIL"},
        {"transport failure", [](CScriptedDispatcher& d) { d.addFailure("Stream connection terminated"); },
         "Stream connection terminated"},
        {"call cannot leave", [](CScriptedDispatcher& d) { d.addRaise("Call dispatcher stopped"); },
         "Call dispatcher stopped"},
    };
    // The first two cases reach the stream through the error callback of the call, the third as an
    // exception out of the call itself. All must end with the same false answer and a text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = boost::make_shared<CScriptedDispatcher>();
        channel->setDispatcher(scripted);
        c.script(*scripted);
        CRestoreStream piece;
        std::string error;
        EXPECT_FALSE(piece.start(channel, kBlock, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The first failure leaves no room for further reads, so the rest of the five are never
        // issued, and the failed one has given its slot back.
        EXPECT_EQ(piece.pendingReads(), 0);
        piece.close();
    }
}

TEST_F(RestoreStream, AConnectionThatFailsWithReadsOutstandingFailsTheRestore) {
    scriptPiece(pattern(10 * kBlock), kBlock);
    std::string error;
    // All five held reads fail together. Each gives back its slot and asks for nothing more, so
    // the count is 0 even before close.
    EXPECT_FALSE(startHeld(error, [this] { dispatcher->failHeld("Stream connection terminated"); }));
    EXPECT_EQ(error, "Stream connection terminated");
    EXPECT_EQ(stream.pendingReads(), 0);
    finish();
}

TEST_F(RestoreStream, CloseWaitsForReadsInFlightAndLaterReadsSayTheChannelIsClosed) {
    scriptPiece(pattern(10 * kBlock), kBlock);
    std::string error;
    ASSERT_TRUE(startHeldAndAnswerOne(error)) << error;

    // Five reads are still held, and close returns only when they have settled. Called on this
    // thread before the release, it would never come back.
    std::thread closer([&] { stream.close(); });
    // Answers still arrive, on another thread, and are dropped.
    std::thread answers([&] {
        ASSERT_TRUE(dispatcher->waitForHeld(1));
        dispatcher->releaseHeld();
    });
    answers.join();
    closer.join();
    EXPECT_EQ(stream.pendingReads(), 0);
    EXPECT_EQ(stream.queuedAnswers(), 0);
    std::vector<CDataSpan> spans;
    // The stream no longer has a channel, so this read issues no call and answers with the failure
    // that close left behind.
    EXPECT_EQ(stream.nextBlock(spans, error), -1);
    EXPECT_EQ(error, "Receive channel closed");
}

TEST_F(RestoreStream, AReadThatCannotLeaveFailsTheRestore) {
    // Five answers serve the first reads and the sixth serves the read requested by the first
    // completion. The seventh call, requested by the second completion, is the one that raises.
    for (int i = 0; i < CRestoreStream::kReadAhead + 1; ++i)
        dispatcher->addReply(dataReply(pattern(kBlock)));
    dispatcher->addRaise("Call dispatcher stopped");
    std::string error;
    ASSERT_TRUE(startHeldAndAnswerOne(error)) << error;
    dispatcher->releaseHeld(1);  // its completion asks for one more, which cannot leave
    std::vector<CDataSpan> spans;
    // Two whole blocks are queued by now. The exception was caught on the completion's side, and
    // this read is where the caller learns of it.
    EXPECT_EQ(stream.nextBlock(spans, error), -1);
    EXPECT_EQ(error, "Call dispatcher stopped");
    finish();
}
