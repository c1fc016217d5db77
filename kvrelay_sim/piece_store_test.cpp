/*
 * Runs the store against real temporary directories and checks both its answers and the files it
 * leaves. Restarts are simulated by destroying one store, altering files where needed, and opening
 * a second store on the same directory. Pieces are written through appendText(), which plays the
 * part of a caller that has already computed the checksum of its bytes. The last test covers the
 * metadata text alone, without a store.
 */
#include "piece_store.h"

#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "crc32.h"
#include "temp_dir.h"

namespace kvrelay {
namespace {

using vqktest_support::TempDir;

// The cast is needed because iovec has no const pointer; the bytes are only read. The CRC starts
// from 0 for each piece of text, and the writer combines it with its running value.
void appendText(CPieceWriter& writer, const std::string& text) {
    struct iovec span {const_cast<char*>(text.data()), text.size()};
    const std::uint32_t crc = CCrc32::update(0, text.data(), text.size());
    writer.append(&span, 1, crc, text.size());
}

// Counts directory entries of every kind, so a leftover of any name would show.
std::size_t filesIn(const std::string& dir) {
    std::size_t count = 0;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it)
        ++count;
    return count;
}

TEST(PieceStore, PieceIsWrittenAsItArrivesAndListedOnlyOnceCommitted) {
    TempDir dir;
    CPieceStore store(dir.path(), false);
    std::unique_ptr<CPieceWriter> writer = store.create(7, "piece-a");
    appendText(*writer, "hello ");
    // The data is on disk before the commit, but not listed.
    EXPECT_EQ(vqktest_support::readFile(writer->path()), "hello ");
    EXPECT_TRUE(store.list(7).empty());
    CPieceInfo found;
    EXPECT_FALSE(store.find(7, "piece-a", found));

    appendText(*writer, "world");
    EXPECT_EQ(writer->bytes(), 11);
    // The writer got two separate checksums, for 6 and 5 bytes; combined they must equal one pass
    // over all 11.
    EXPECT_EQ(writer->crc(), CCrc32::update(0, "hello world", 11));
    const CPieceInfo info = store.commit(*writer);
    ASSERT_EQ(store.list(7).size(), 1u);
    EXPECT_EQ(store.list(7)[0].m_sName, "piece-a");
    EXPECT_TRUE(store.list(8).empty());
    ASSERT_TRUE(store.find(7, "piece-a", found));
    EXPECT_EQ(found.m_nId, info.m_nId);
    EXPECT_EQ(found.m_nSize, 11);
    // Equality is allowed because both times are in whole seconds.
    EXPECT_GE(found.m_nWriteTime, found.m_nCreateTime);

    CUniqueFd fd = store.open(found);
    ASSERT_TRUE(fd.valid());
    char buffer[32];
    // Asks for 32 bytes and gets 11, so the room reserved ahead of the data does not show in the
    // file's length.
    EXPECT_EQ(::pread(fd.get(), buffer, sizeof buffer, 0), 11);
    EXPECT_EQ(std::string(buffer, 11), "hello world");
    EXPECT_EQ(filesIn(dir.path() + "/work"), 0u);
}

TEST(PieceStore, DroppedWriterLeavesNothingBehind) {
    TempDir dir;
    CPieceStore store(dir.path(), false);
    {
        // The writer goes out of scope without a commit, and its destructor must remove the file.
        std::unique_ptr<CPieceWriter> writer = store.create(7, "gone");
        appendText(*writer, "partial data");
    }
    EXPECT_EQ(filesIn(dir.path() + "/work"), 0u);
    EXPECT_TRUE(store.list(7).empty());
}

TEST(PieceStore, CatalogueSurvivesARestartAndHalfWrittenPiecesDoNot) {
    TempDir dir;
    std::int32_t committedId;
    {
        // Opened with sync on, so the flushing steps of a commit run here as well.
        CPieceStore store(dir.path(), true);
        // A newline in the name would break a format of one field per line; it survives because
        // the name runs to the end of the file.
        std::unique_ptr<CPieceWriter> kept = store.create(7, "name with\nnewline and blanks");
        appendText(*kept, "kept data");
        committedId = store.commit(*kept).m_nId;
        // What a crash leaves: the file of a piece being written.
        vqktest_support::writeFile(dir.path() + "/work/99.data", "left over");
    }
    CPieceStore store(dir.path(), false);
    std::vector<CPieceInfo> pieces = store.list(7);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].m_nId, committedId);
    EXPECT_EQ(pieces[0].m_sName, "name with\nnewline and blanks");
    EXPECT_EQ(pieces[0].m_nSize, 9);
    EXPECT_EQ(filesIn(dir.path() + "/work"), 0u);
    // Ids never repeat one seen before, even of a discarded piece.
    std::unique_ptr<CPieceWriter> next = store.create(7, "next");
    // The leftover 99.data was deleted, but its number still raised the next id to 100.
    EXPECT_GT(next->id(), 99);
}

TEST(PieceStore, DamagedOrIncompletePiecesAreNotListedAfterARestart) {
    TempDir dir;
    std::int32_t a, b, c;
    {
        CPieceStore store(dir.path(), false);
        // Returns the id of a committed piece of 10 bytes. The writer is destroyed on return,
        // which must not touch the committed file.
        auto make = [&](const char* name) {
            std::unique_ptr<CPieceWriter> w = store.create(1, name);
            appendText(*w, "0123456789");
            return store.commit(*w).m_nId;
        };
        a = make("a");
        b = make("b");
        c = make("c");
    }
    const std::string pieces = dir.path() + "/pieces/";
    // The first field is valid and the second key is not, so parsing stops there.
    vqktest_support::writeFile(pieces + std::to_string(a) + ".meta", "id 1\ngarbage");
    boost::filesystem::remove(pieces + std::to_string(b) + ".meta");  // data without metadata
    // 5 bytes where the metadata says 10.
    vqktest_support::writeFile(pieces + std::to_string(c) + ".data", "short");  // size differs
    CPieceStore store(dir.path(), false);
    EXPECT_TRUE(store.list(1).empty());
    // Data without metadata is deleted at start-up, not just left unlisted.
    EXPECT_FALSE(boost::filesystem::exists(pieces + std::to_string(b) + ".data"));
}

TEST(PieceStore, RemoveTakesOnlyPiecesOfTheSet) {
    TempDir dir;
    CPieceStore store(dir.path(), false);
    std::vector<std::int32_t> ids;
    for (int set : {1, 1, 2}) {
        std::unique_ptr<CPieceWriter> w = store.create(set, "same");
        appendText(*w, "x");
        ids.push_back(store.commit(*w).m_nId);
    }
    // A fresh store gives ids 1, 2 and 3 to sets 1, 1 and 2. Of the three ids asked for, the first
    // is removed, the second belongs to set 2 and the last does not exist, hence 1.
    EXPECT_EQ(store.remove(1, {ids[0], ids[2], 12345}), 1);
    ASSERT_EQ(store.list(1).size(), 1u);
    EXPECT_EQ(store.list(1)[0].m_nId, ids[1]);
    EXPECT_EQ(store.list(2).size(), 1u);
    EXPECT_EQ(store.remove(1, {}), 0);
    // A second store reads the directory again, which proves that the files went and not only the
    // map entry.
    CPieceStore reloaded(dir.path(), false);
    EXPECT_EQ(reloaded.list(1).size(), 1u);
}

TEST(PieceStore, FindGivesTheNewestPieceOfTheName) {
    TempDir dir;
    CPieceStore store(dir.path(), false);
    std::int32_t last = 0;
    for (const char* content : {"first", "second"}) {
        std::unique_ptr<CPieceWriter> w = store.create(3, "dup");
        appendText(*w, content);
        last = store.commit(*w).m_nId;
    }
    CPieceInfo info;
    ASSERT_TRUE(store.find(3, "dup", info));
    EXPECT_EQ(info.m_nId, last);
    // "second" has 6 bytes and "first" has 5, so the size confirms which piece was found.
    EXPECT_EQ(info.m_nSize, 6);
    EXPECT_FALSE(store.find(3, "DUP", info));
}

TEST(PieceMeta, RoundTripsAndRefusesDamage) {
    CPieceInfo info;
    info.m_nId = 5;
    // Values at the edges: a negative set id, a size beyond 32 bits and the largest CRC.
    info.m_nSetId = -2;
    info.m_sName = "odd name\nline two";
    info.m_nCreateTime = 1700000000;
    info.m_nWriteTime = 1700000100;
    info.m_nSize = 1ll << 40;
    info.m_nCrc = 0xFFFFFFFFu;
    CPieceInfo back;
    ASSERT_TRUE(parsePieceMeta(formatPieceMeta(info), back));
    EXPECT_EQ(back.m_nId, 5);
    EXPECT_EQ(back.m_nSetId, -2);
    EXPECT_EQ(back.m_sName, info.m_sName);
    EXPECT_EQ(back.m_nSize, info.m_nSize);
    EXPECT_EQ(back.m_nCrc, info.m_nCrc);
    EXPECT_EQ(back.m_nWriteTime, info.m_nWriteTime);
    const std::string good = formatPieceMeta(info);
    // The first five characters of the good text are "id 5\n", so substr(5) lets another id line
    // take their place. The cases are an empty text, a missing name, an id of 0, an id that is no
    // number and a wrong first key.
    for (const std::string& bad : {std::string(), good.substr(0, good.find("name")), "id 0\n" + good.substr(5),
                                   "id x\n" + good.substr(5), "set 1\n" + good})
        EXPECT_FALSE(parsePieceMeta(bad, back)) << bad;
}

}  // namespace
}  // namespace kvrelay
