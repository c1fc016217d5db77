// A stand-in for the proxy program in the call processor's tests: answers the
// pipe operations on its standard input and output as FAKE_PROXY_MODE says and
// appends every request it receives to the file FAKE_PROXY_LOG names, as the
// operation's name and its fields. For tests only.
#include "data_pipe_accessor.h"
#include "pipe_protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

// The fallback applies only to an unset variable; one that is set but empty yields an empty
// string.
std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// Serves one request at a time: run() reads an operation code, and answer() reads that operation's
// fields and writes the reply. The members carry state between requests, such as the set name, the
// last error text and the progress of a restore.
class FakeProxy {
public:
    FakeProxy() : m_pipe(0, 1), m_sMode(env("FAKE_PROXY_MODE", "")), m_log(env("FAKE_PROXY_LOG", "/dev/null"), std::ios::app) {}
    ~FakeProxy() { m_pipe.reset(-1, -1); }

    void run() {
        for (;;) {
            char code = 0;
            // End of input and a read error both end the loop.
            if (m_pipe.read_char(code) <= 0) {
                log("eof");
                // A proxy stuck after its library left (in a remote call, say).
                if (mode("linger_after_eof"))
                    ::sleep(60);
                return;
            }
            if (!answer(static_cast<unsigned char>(code)))
                return;
        }
    }

private:
    // std::endl flushes each line, so the log is complete up to the last request even if this
    // process is killed.
    void log(const std::string& line) { m_log << line << std::endl; }
    // Matches by substring, so one mode string can combine several flags. A flag whose text is
    // part of a longer one would match that one too.
    bool mode(const char* flag) const { return m_sMode.find(flag) != std::string::npos; }
    std::string readString() {
        std::string value;
        m_pipe.read_string(value);
        return value;
    }
    // Reads a count and then that many names. The names are appended to m_lNames, so callers clear
    // it first; the result joins them with commas for the log.
    std::string readNames() {
        std::int32_t count = 0;
        m_pipe.read_int(count);
        std::string names;
        for (std::int32_t i = 0; i < count; ++i) {
            m_lNames.push_back(readString());
            names += (i ? "," : "") + m_lNames.back();
        }
        return names;
    }
    // Only the refusal goes out here. The text waits in m_sError until the library asks for it
    // with kGetErrStr.
    void fail(const std::string& error) {
        m_sError = error;
        m_pipe.write_bool(false);
    }

    // Returns false when the process should leave. Each case must read all its request's fields in
    // the order sent, since an unread byte would be taken for the next operation code.
    bool answer(unsigned char code) {
        namespace op = pipe_protocol;
        switch (code) {
        case op::kSbtExecRevision: {
            log("SbtExecRevision");
            // The variable lets a test provoke a revision mismatch; text that is no number is sent
            // as 0.
            const char* revision = std::getenv("FAKE_PROXY_REVISION");
            m_pipe.write_int(revision ? std::atoi(revision) : op::kProxyRevision);
            return true;
        }
        case op::kSbtProxyInitialize: {
            std::int64_t level = 0;
            m_pipe.read_long(level);
            std::string line = "SbtProxyInitialize level=" + std::to_string(level);
            for (const char* field : {" trace=", " private=", " base=", " version=", " user=", " password="})
                line += field + readString();
            log(line);
            if (mode("logon_fail"))
                fail("Logon refused");
            else
                m_pipe.write_bool(true);
            return true;
        }
        case op::kSbtListEraseCheck: {
            // Kept, even when the set is refused, for a later kSbtGetSetName.
            m_sSetName = readString();
            const std::string config = readString();
            log("SbtListEraseCheck " + m_sSetName + " " + config);
            if (m_sSetName == "missing")
                fail("Backup set 'missing' not found");
            else
                m_pipe.write_bool(true);
            return true;
        }
        case op::kSbtGetSetName:
            log("SbtGetSetName");
            m_pipe.write_string(m_sSetName);
            return true;
        case op::kSbtEnd:
            log("SbtEnd");
            m_pipe.write_bool(true);
            return true;
        case op::kSbtClose: {
            bool abort = false;
            m_pipe.read_bool(abort);
            log(std::string("SbtClose abort=") + (abort ? "1" : "0"));
            // An aborting close succeeds even in close_fail mode; only a commit can fail.
            if (!abort && mode("close_fail"))
                fail("Commit failed");
            else
                m_pipe.write_bool(true);
            return true;
        }
        case op::kSbtReadBuffer:
            return answerRead();
        case op::kSbtWriteBuffer: {
            std::int64_t count = 0;
            m_pipe.read_long_long(count);
            std::string line = "SbtWriteBuffer count=" + std::to_string(count);
            // A count of zero or less has no block to read and is answered with false, leaving
            // m_sError as it was.
            if (count > 0) {
                std::vector<char> block(static_cast<std::size_t>(count));
                std::int32_t length = 0;
                m_pipe.read_buffer(block.data(), static_cast<std::int32_t>(count), length);
                // The cast keeps the logged value within 0 to 255; a byte of 0xFF appears as 255,
                // not -1.
                line += " first=" + std::to_string(static_cast<unsigned char>(block[0]));
            }
            log(line);
            m_pipe.write_bool(count > 0);
            return true;
        }
        case op::kSbtGetFilesInfo: {
            m_lNames.clear();
            log("SbtGetFilesInfo " + readNames());
            m_pipe.write_bool(true);
            // Names starting with 'f' count as found, and others, an empty name included, as
            // missing. For f1, x, f2 the reply after the true is 2, f1, f2, 1, x.
            std::vector<std::string> found, missing;
            for (const std::string& name : m_lNames)
                (name[0] == 'f' ? found : missing).push_back(name);
            m_pipe.write_int(static_cast<std::int32_t>(found.size()));
            // Leaves after the count of found names, so the library meets the end of the pipe
            // where it expects the names.
            if (mode("info_cut"))
                return false;
            if (mode("huge_lengths")) {
                // A length no name has, and no bytes after it.
                m_pipe.write_int(INT32_MAX);
                return true;
            }
            for (const std::string& name : found)
                m_pipe.write_string(name);
            m_pipe.write_int(static_cast<std::int32_t>(missing.size()));
            for (const std::string& name : missing)
                m_pipe.write_string(name);
            return true;
        }
        case op::kSbtRemoveFiles:
            m_lNames.clear();
            log("SbtRemoveFiles " + readNames());
            m_pipe.write_bool(true);
            return true;
        case op::kSbtStartRestore: {
            const std::string name = readString();
            m_pipe.read_long_long(m_nBlockSize);
            log("SbtStartRestore " + name + " " + std::to_string(m_nBlockSize));
            // Each restore starts afresh with its own number of blocks, two by default, and block
            // numbering begins again at 1.
            m_nBlocksLeft = std::atoi(env("FAKE_PROXY_BLOCKS", "2").c_str());
            m_nBlock = 0;
            if (name == "RESTORE_FAIL_PIECE")
                fail("RESTORE_FAIL");
            else
                m_pipe.write_bool(true);
            return true;
        }
        case op::kSbtStartBackup: {
            const std::string name = readString();
            std::int64_t blockSize = 0, maxSize = 0;
            m_pipe.read_long_long(blockSize);
            m_pipe.read_long_long(maxSize);
            log("SbtStartBackup " + name + " " + std::to_string(blockSize) + " " + std::to_string(maxSize));
            m_pipe.write_bool(true);
            return true;
        }
        case op::kGetErrStr:
            log("GetErrStr");
            if (mode("huge_lengths"))
                m_pipe.write_int(INT32_MAX);
            else
                m_pipe.write_string(m_sError);
            return true;
        // Terminate gets no reply; the process just leaves.
        case op::kTerminate:
            log("Terminate");
            return false;
        case op::kSbtTlsSettings: {
            const std::string caFile = readString();
            bool verify = false;
            m_pipe.read_bool(verify);
            log("SbtTlsSettings ca=" + caFile + " verify=" + (verify ? "1" : "0"));
            if (mode("tls_fail"))
                fail("CA file could not be read");
            else
                m_pipe.write_bool(true);
            return true;
        }
        case op::kSbtTransportSettings: {
            std::int64_t replyTimeout = -1;
            m_pipe.read_long_long(replyTimeout);
            log("SbtTransportSettings reply_timeout=" + std::to_string(replyTimeout));
            if (mode("transport_fail"))
                fail("Reply timeout refused");
            else
                m_pipe.write_bool(true);
            return true;
        }
        // The fields of an unknown operation cannot be skipped, as their layout is unknown, so the
        // process stops here.
        default:
            log("unknown " + std::to_string(code));
            return false;
        }
    }

    // The reply starts with a size: -1 reports an error, 0 the end of the piece, and a positive
    // size is followed by that many bytes.
    bool answerRead() {
        log("SbtReadBuffer");
        // Leaves without a reply, so the library sees the pipe end in the middle of a read.
        if (mode("die_on_read"))
            return false;
        if (mode("read_error")) {
            m_sError = "disk on fire";
            m_pipe.write_long_long(-1);
            return true;
        }
        if (m_nBlocksLeft <= 0) {
            m_pipe.write_long_long(0);
            return true;
        }
        --m_nBlocksLeft;
        // The size sent can differ from the one agreed at the start of the restore, but it matches
        // the bytes that follow, so the stream stays in step. With blocks of 512, read_short sends
        // 511 bytes and read_long 528.
        std::int64_t size = m_nBlockSize;
        if (mode("read_short"))
            size -= 1;
        if (mode("read_long"))
            size += 16;
        // Each block is filled with its own number, 1 for the first and 2 for the second, so a
        // reader can tell the blocks apart and check their order.
        std::vector<char> block(static_cast<std::size_t>(size), static_cast<char>(++m_nBlock));
        m_pipe.write_long_long(size);
        m_pipe.write_buffer(block.data(), static_cast<std::int32_t>(size));
        return true;
    }

    CDataPipeAccessor m_pipe;
    std::string m_sMode;
    std::ofstream m_log;
    std::string m_sError;
    std::string m_sSetName;
    std::vector<std::string> m_lNames;
    std::int64_t m_nBlockSize = 0;
    int m_nBlocksLeft = 0;
    int m_nBlock = 0;
};

}  // namespace

// The descriptors this process was started with, as "0,1,2,...".
std::string inheritedDescriptors() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return "unknown";
    // Listing the directory opens a descriptor of its own, which appears in the listing and must
    // be left out.
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which atoi would turn into a false descriptor 0.
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting the numbers rather than the names puts 10 after 2.
    std::sort(fds.begin(), fds.end());
    for (std::size_t i = 0; i < fds.size(); ++i)
        list += (i ? "," : "") + std::to_string(fds[i]);
    return list;
}

int main() {
    // Must run before FakeProxy is built, because its log file would add a descriptor that was not
    // inherited.
    const std::string descriptors = inheritedDescriptors();
    FakeProxy proxy;
    // Here the mode must be exactly "fds", not merely contain it. The line is written and its
    // stream closed before run() logs the first request, so it comes ahead of this run's requests.
    if (env("FAKE_PROXY_MODE", "") == std::string("fds"))
        std::ofstream(env("FAKE_PROXY_LOG", "/dev/null"), std::ios::app) << "fds " << descriptors << std::endl;
    proxy.run();
    return 0;
}
