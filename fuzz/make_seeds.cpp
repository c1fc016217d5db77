// Writes the seed corpora of the fuzzers (fuzz/corpus/<fuzzer>/) with the
// system's own writers: Hessian replies and calls, "@REQ" and "@RSP" frames,
// pipe requests and replies in the pipe accessor's layout, configuration
// files and encrypted passwords. Run it after a change of any of these
// layouts and commit what it writes:
//   build-fuzz/bin/fuzz_make_seeds fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "big_endian_data_encode.h"
#include "crc32.h"
#include "data_pipe_accessor.h"
#include "frame_codec.h"
#include "hessian_serialize.h"
#include "password_encoder.h"
#include "pipe_protocol.h"
#include "sbt_records.h"
#include "secret_bytes.h"

namespace op = pipe_protocol;

namespace {

// Corpus directory from the command line. main sets it before the first seed is written, and
// writeSeed puts one subdirectory per fuzzer under it.
std::string g_sRoot;

// A second run replaces a seed of the same name, but a seed no longer written here stays in the
// corpus until it is deleted by hand. A directory that cannot be made raises an exception nobody
// catches, which ends the run.
void writeSeed(const std::string& fuzzer, const std::string& name, const std::string& bytes) {
    const boost::filesystem::path dir = boost::filesystem::path(g_sRoot) / fuzzer;
    boost::filesystem::create_directories(dir);
    std::ofstream((dir / name).string(), std::ios::binary | std::ios::trunc) << bytes;
}

// ---- Hessian values -------------------------------------------------------

std::string reply(const std::string& value) {
    // The value must already be encoded, as it is copied between start and end unchanged. An empty
    // one gives a reply that closes without any value.
    std::string out;
    hessianser::write_reply_start(out);
    out += value;
    hessianser::write_reply_end(out);
    return out;
}

std::string nullValue() {
    std::string out;
    hessianser::write_NULL(out);
    return out;
}

// Gives the bare fault, so that callers can place it inside a reply or send it with no reply start
// before it.
std::string faultValue(const std::string& code, const std::string& message) {
    std::string out;
    hessianser::write_fault(code, message, out);
    return out;
}

std::string remoteValue(const std::string& type, const std::string& url) {
    std::string out;
    hessianser::write_remote(type, url, out);
    return out;
}

std::string setsValue() {
    // The same ids and names as the two sets in the call reader's user configuration.
    std::list<hessiancln::_tag_sbt_set_info> sets(2);
    sets.front().id = 7;
    sets.front().name = "Daily";
    sets.back().id = 9;
    sets.back().name = "Month End";
    std::string out;
    hessiancln::write_sbt_set_info_list(sets, out);
    return out;
}

std::string filesValue() {
    std::list<hessiancln::_tag_sbt_file_info> files(2);
    int id = 10;
    for (hessiancln::_tag_sbt_file_info& file : files) {
        // The id is raised before the name is built, so the numbers differ by one: id 10 is named
        // piece11 and id 11 is named piece12.
        file.id = id++;
        file.write_time = file.create_time = 1700000000;
        file.name = "piece" + std::to_string(id);
    }
    std::string out;
    hessiancln::write_sbt_file_info_list(files, out);
    return out;
}

// The size counts the payload, before the encoding adds its own bytes.
std::string binaryValue(std::size_t size) {
    std::string out;
    hessianser::write_binary(std::string(size, 'd'), out);
    return out;
}

std::string stringListValue() {
    // The last name is three characters in five bytes of UTF-8, so a reader that confuses
    // character count with byte count goes wrong on it.
    std::list<std::string> names = {"one", "zwei", "\xC3\xA9t\xC3\xA9"};
    std::string out;
    hessianser::write_list(names, out, [](const std::string& s, std::string& o) { hessianser::write_string(s, o); });
    return out;
}

// The arguments callback appends encoded values between the method name and the end of the call,
// in the order the method takes them. Left out, it is an empty function, which must be tested
// first because calling it would throw.
std::string call(const std::string& method, const std::function<void(std::string&)>& arguments = {}) {
    std::string out;
    hessianser::write_remote_call_start(method, out);
    if (arguments)
        arguments(out);
    hessianser::write_remote_call_end(out);
    return out;
}

// ---- stream frames --------------------------------------------------------

std::string responseFrame(std::int32_t id, const std::string& data) {
    // The head's room is reserved as zero bytes first and filled in last, since
    // finishResponseFrame needs the data in place. The call reader builds its answers in the same
    // order.
    std::string frame(frame_format::kResponseHeadSize, '\0');
    frame += data;
    kvrelay::finishResponseFrame(frame, id, false);
    return frame;
}

// ---- pipe fields, through the accessor's own writers ----------------------

class CPipeBytes {
public:
    // The accessor gets no read end, only the memory file to write to, so what it writes can be
    // read back as the seed.
    CPipeBytes() : m_nFd(::memfd_create("seed", 0)), m_pipe(-1, m_nFd) {}
    CDataPipeAccessor& pipe() { return m_pipe; }
    // Reading shares the file offset with the accessor's writes, hence the seek to the start.
    // Reading to the end leaves the offset there, so later writes would append.
    std::string bytes() {
        std::string out;
        ::lseek(m_nFd, 0, SEEK_SET);
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(m_nFd, chunk, sizeof chunk)) > 0)
            out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }

private:
    // Must stay declared before m_pipe: members are initialised in declaration order, and the
    // accessor is built from this descriptor.
    int m_nFd;
    CDataPipeAccessor m_pipe;
};

// Bare Hessian bodies, without a stream frame or an HTTP head around them.
void clientReplySeeds() {
    const char* f = "client_reply";
    writeSeed(f, "null", reply(nullValue()));
    writeSeed(f, "empty", reply(""));
    writeSeed(f, "fault", reply(faultValue("ServiceException", "Logon refused: unknown user 'x'")));
    // A fault where the reply start is expected, unlike the seed above, which wraps its fault in a
    // reply.
    writeSeed(f, "fault-first", faultValue("ProtocolException", "Not a method call start"));
    writeSeed(f, "session", reply(remoteValue("com.tarsel.api.private.SBTAccess", "http://relay:4411/sbt/session/1")));
    writeSeed(f, "backup-channel", reply(remoteValue("com.tarsel.api.private.SBTBackup", "http://r/sbt/backup/2")));
    writeSeed(f, "restore-channel", reply(remoteValue("com.tarsel.api.private.SBTRestore", "http://r/sbt/restore/3")));
    writeSeed(f, "sets", reply(setsValue()));
    writeSeed(f, "files", reply(filesValue()));
    writeSeed(f, "binary-small", reply(binaryValue(100)));
    writeSeed(f, "binary-chunks", reply(binaryValue(33000)));
    writeSeed(f, "strings", reply(stringListValue()));
}

// Each seed is a conversation that begins with a logon, because the call reader starts every input
// with a new store and registry and nothing carries over from another seed.
void simCallSeeds() {
    const char* f = "sim_call";
    const std::string base = "http://127.0.0.1:4411";
    // No answer is available while seeds are written, so object numbers are fixed in advance: 1
    // for the session the logon opens, 2 for the channel allocated next. Another allocation in
    // between would need other numbers in the URLs.
    const std::string session = base + "/sbt/session/1";
    std::int32_t id = 1;
    auto frame = [&](const std::string& url, const std::string& body) {
        return kvrelay::buildRequestFrame(id++, url, body);
    };
    auto logon = [&] {
        id = 1;
        // The user and password are an entry of the call reader's kUsers, and that user is granted
        // sets 7 and 9, which the calls below work on. Changing either side alone would leave the
        // later calls without a session.
        return frame(base + "/private", call("sbt_connect", [](std::string& o) {
                         for (const char* s : {"https://kvrelay:4411", "1.0", "alice"})
                             hessianser::write_string(s, o);
                         hessianser::write_string("secret", o);
                     }));
    };
    auto setCall = [&](const std::string& url, const char* method, std::int32_t set) {
        return frame(url, call(method, [&](std::string& o) { hessianser::write_int32(set, o); }));
    };
    writeSeed(f, "logon", logon());
    writeSeed(f, "catalogue", logon() + frame(session, call("available_sets")) +
                                   setCall(session, "backed_up_files", 7) + frame(session, call("keepAlive")));
    const std::string block(5000, 'b');
    const std::string backupPath = base + "/sbt/backup/2";
    // One whole backup in the order the channel needs: allocate, start, send, commit, then list
    // and delete in the session. The start gives 1 << 20 = 1048576 while 5000 bytes are sent.
    writeSeed(f, "backup",
              logon() + setCall(session, "allocate_backup_channel", 7) +
                  frame(backupPath, call("StartBackup",
                                         [](std::string& o) {
                                             hessianser::write_string("piece", o);
                                             hessianser::write_int64(1 << 20, o);
                                         })) +
                  frame(backupPath, call("SendMoreData", [&](std::string& o) { hessianser::write_binary(block, o); })) +
                  frame(backupPath, call("CommitBackup",
                                         [&](std::string& o) {
                                             // Size and CRC-32 are computed from the block that
                                             // was sent, so the commit still agrees with the data
                                             // if the block is changed.
                                             hessianser::write_int64(static_cast<std::int64_t>(block.size()), o);
                                             hessianser::write_int32(
                                                 static_cast<std::int32_t>(CCrc32::update(0, block.data(), block.size())), o);
                                         })) +
                  setCall(session, "backed_up_files", 7) +
                  frame(session, call("delete_files", [](std::string& o) {
                            // The set comes first, then the list of file ids. Two ids are asked
                            // for although this seed commits one piece.
                            hessianser::write_int32(7, o);
                            hessianser::write_list(std::list<std::int32_t>{1, 2}, o,
                                                   [](std::int32_t v, std::string& out) { hessianser::write_int32(v, out); });
                        })));
    // Number 2 again, as this seed allocates no backup channel before the restore channel.
    const std::string restorePath = base + "/sbt/restore/2";
    auto receive = [&](std::int32_t n) {
        return frame(restorePath, call("ReceiveMore", [n](std::string& o) { hessianser::write_int32(n, o); }));
    };
    // Nothing has been backed up in this seed and the store is new, so the start names a piece
    // that is not there, and the receives and the cancel follow it.
    writeSeed(f, "restore",
              logon() + setCall(session, "allocate_restore_channel", 9) +
                  frame(restorePath, call("StartRestore", [](std::string& o) { hessianser::write_string("piece", o); })) +
                  receive(4096) + receive(4096) + frame(restorePath, call("CancelRestore")) +
                  frame(restorePath, call("Release")));
    // The frames themselves are well formed, so reading goes on past each bad call: an unknown
    // method, an unknown path, a body that is not Hessian, and set 8, which kUsers does not
    // define.
    writeSeed(f, "bad-calls", logon() + frame(session, call("fly")) + frame(base + "/nowhere", call("keepAlive")) +
                                   frame(session, "garbage") + setCall(session, "allocate_backup_channel", 8));
}

// The stream fuzzer has two calls outstanding, id 1 asynchronous and id 2 blocking, and the ids
// here are chosen to meet or miss them.
void streamResponseSeeds() {
    const char* f = "stream_response";
    const std::string null = reply(nullValue());
    writeSeed(f, "both-in-order", responseFrame(1, null) + responseFrame(2, null));
    writeSeed(f, "both-reversed", responseFrame(2, null) + responseFrame(1, null));
    writeSeed(f, "fault", responseFrame(1, null) + responseFrame(2, reply(faultValue("ServiceException", "No"))));
    std::string corrupt = responseFrame(1, null);
    // One flipped bit leaves the frame's length as it was, so the frame is read whole before the
    // checksum fails.
    corrupt.back() ^= 1;
    writeSeed(f, "bad-crc", corrupt);
    // No outstanding call has id 7, so the answer has nobody to go to.
    writeSeed(f, "unknown-id", responseFrame(7, null));
    writeSeed(f, "large", responseFrame(1, reply(binaryValue(33000))) + responseFrame(2, null));
    // An HTTP answer where a stream response head is expected.
    writeSeed(f, "http-status", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
}

void httpReplySeeds() {
    const char* f = "http_reply";
    const std::string null = reply(nullValue());
    // Adds the line break of the last header and the blank line, so callers pass the head without
    // a final line break.
    auto response = [](const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body; };
    writeSeed(f, "ok", response("HTTP/1.1 200 OK\r\nContent-Type: application/x-hessian\r\nContent-Length: " +
                                    std::to_string(null.size()),
                                null));
    // No length is given, so the body runs until the connection closes.
    writeSeed(f, "until-close", response("HTTP/1.0 200 OK\r\nServer: x", null));
    // A chunk size is hexadecimal while to_string writes decimal; the digits agree only for a
    // reply of fewer than 10 bytes.
    writeSeed(f, "chunked", response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked",
                                     std::to_string(null.size()) + "\r\n" + null + "\r\n0\r\n\r\n"));
    writeSeed(f, "status", response("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4", "oops"));
    // 99999999999 does not fit in 32 bits, whose largest value is 4294967295, and no body follows.
    writeSeed(f, "too-long", response("HTTP/1.1 200 OK\r\nContent-Length: 99999999999", ""));
    // Promises 100 bytes and ends earlier, so the client meets the end of file inside the body.
    writeSeed(f, "short", response("HTTP/1.1 200 OK\r\nContent-Length: 100", null));
}

void proxyPipeSeeds() {
    const char* f = "proxy_pipe";
    // The common opening of a session. Each operation code is followed by its arguments in the
    // order the reader takes them; a field added, dropped or moved makes it read everything after
    // that point as something else.
    auto setUp = [](CDataPipeAccessor& p) {
        p.SendOper(op::kSbtExecRevision);
        p.SendOper(op::kSbtTlsSettings);
        p.write_string("");
        p.write_bool(true);
        p.SendOper(op::kSbtTransportSettings);
        p.write_long_long(300);
        p.SendOper(op::kSbtProxyInitialize);
        p.write_long(0);
        for (const char* s : {"", "https://relay:4411/private", "https://relay:4411", "1.0", "rman", "secret"})
            p.write_string(s);
        p.SendOper(op::kSbtListEraseCheck);
        p.write_string("daily");
        p.write_string("/etc/vqk/orcl.conf");
        p.SendOper(op::kSbtGetSetName);
    };
    const std::string block(512, 'k');
    {
        CPipeBytes b;
        setUp(b.pipe());
        // A close with true comes before the start, and the one with false after the writes ends
        // the backup.
        b.pipe().SendOper(op::kSbtClose);
        b.pipe().write_bool(true);
        b.pipe().SendOper(op::kSbtStartBackup);
        b.pipe().write_string("piece");
        b.pipe().write_long_long(512);
        b.pipe().write_long_long(1);
        for (int i = 0; i < 2; ++i) {
            b.pipe().SendOper(op::kSbtWriteBuffer);
            // The length goes ahead of the bytes and must equal the count given to write_buffer,
            // or the reader takes block bytes for the next operation. Here it is also the 512
            // named at the start.
            b.pipe().write_long_long(512);
            b.pipe().write_buffer(block.data(), 512);
        }
        b.pipe().SendOper(op::kSbtClose);
        b.pipe().write_bool(false);
        b.pipe().SendOper(op::kSbtEnd);
        writeSeed(f, "backup", b.bytes());
    }
    {
        CPipeBytes b;
        setUp(b.pipe());
        b.pipe().SendOper(op::kSbtStartRestore);
        b.pipe().write_string("piece");
        b.pipe().write_long_long(4096);
        for (int i = 0; i < 5; ++i)
            b.pipe().SendOper(op::kSbtReadBuffer);
        b.pipe().SendOper(op::kSbtClose);
        b.pipe().write_bool(false);
        // No end operation follows the close, so the reader meets the end of the input there.
        writeSeed(f, "restore", b.bytes());
    }
    {
        CPipeBytes b;
        setUp(b.pipe());
        // Both operations have the same layout, a count and then that many names, so the 3 has to
        // follow the length of the name list.
        for (unsigned char code : {op::kSbtGetFilesInfo, op::kSbtRemoveFiles}) {
            b.pipe().SendOper(code);
            b.pipe().write_int(3);
            for (const char* name : {"a", "missing", "piece"})
                b.pipe().write_string(name);
        }
        b.pipe().SendOper(op::kGetErrStr);
        b.pipe().SendOper(op::kTerminate);
        writeSeed(f, "catalogue", b.bytes());
    }
    {
        // Leaves out setUp on purpose: a write, a read and a request for the error text reach the
        // proxy before any connection was made.
        CPipeBytes b;
        b.pipe().SendOper(op::kSbtWriteBuffer);
        b.pipe().write_long_long(16);
        b.pipe().write_buffer(block.data(), 16);
        b.pipe().SendOper(op::kSbtReadBuffer);
        b.pipe().SendOper(op::kGetErrStr);
        writeSeed(f, "not-connected", b.bytes());
    }
}

void libraryPipeSeeds() {
    const char* f = "library_pipe";
    // Operation choices as the fuzzer reads them: low four bits the
    // operation, the next bits the block size (0: 1, 1: 16, 2: 4096).
    const std::uint8_t startRestore16 = 0 + 16, read = 1, startBackup16 = 2 + 16, write = 3, commit = 4,
                       catalogue = 6, errorText = 8, end = 9;
    // An input is one byte with the number of choices, the choices, then the proxy's replies as
    // one run of bytes. The count has to fit that byte, so a seed can hold at most 255 choices.
    // The replies must be in the order the chosen operations read them.
    auto seed = [&](const char* name, std::vector<std::uint8_t> choices, const std::function<void(CDataPipeAccessor&)>& replies) {
        CPipeBytes b;
        replies(b.pipe());
        std::string bytes(1, static_cast<char>(choices.size()));
        bytes.append(choices.begin(), choices.end());
        writeSeed(f, name, bytes + b.bytes());
    };
    const std::string block(16, 'r');
    // The start takes two replies. Two reads get 16 bytes each, the third gets length 0 for the
    // end of the data, and the last true answers the commit.
    seed("restore", {startRestore16, read, read, read, commit}, [&](CDataPipeAccessor& p) {
        p.write_bool(true);  // the cancel before the start
        p.write_bool(true);
        for (int i = 0; i < 2; ++i) {
            p.write_long_long(16);
            p.write_buffer(block.data(), 16);
        }
        p.write_long_long(0);
        p.write_bool(true);
    });
    seed("backup", {startBackup16, write, write, commit, end}, [&](CDataPipeAccessor& p) {
        // Five replies for four choices: the cancel before the start, the start, two writes and
        // the commit.
        for (int i = 0; i < 5; ++i)
            p.write_bool(true);
        p.write_bool(true);  // the end's cancel
        p.write_bool(true);
    });
    // Each list is a count and then that many strings: 1 with f1, then 2 with m1 and piece. The
    // false that follows is a refusal, with its message after it.
    seed("catalogue", {catalogue, catalogue}, [&](CDataPipeAccessor& p) {
        p.write_bool(true);
        p.write_int(1);
        p.write_string("f1");
        p.write_int(2);
        p.write_string("m1");
        p.write_string("piece");
        p.write_bool(false);
        p.write_string("No active backup channel");
    });
    // The start is refused after its cancel succeeded, the error text is then asked for, and the
    // read gets -1 in place of a length, with a message behind it.
    seed("failures", {startBackup16, errorText, read}, [&](CDataPipeAccessor& p) {
        p.write_bool(true);
        p.write_bool(false);
        p.write_string("Backup set 'x' refused");
        p.write_string("again");
        p.write_long_long(-1);
        p.write_string("disk on fire");
    });
}

void configSeeds() {
    const char* f = "config_file";
    writeSeed(f, "relay", "; /etc/vqk/orcl.conf\nKV-Relay:    relay.example.com\nUser:        rman\n"
                          "Password:    aes-128-cbc$6f1c\nBackup Set:  ORCL daily\nCA File: /etc/ssl/ca.pem\n"
                          "Verify Certificate: no\n");
    // Each doubled backslash is a single one in the file, so this holds an escaped semicolon,
    // colon and trailing space before a CR LF, then an escaped backslash before a comment without
    // a space.
    writeSeed(f, "escapes", "Password: pw\\;secret\\:x\\ \r\nuser:\\\\a;comment\nDisk Source: /backups\n");
    // Lines with no colon, no key and no value; the file ends in a backslash with nothing after it
    // to escape.
    writeSeed(f, "odd", "no colon here\n:empty key\nkey only:\n\\");
}

void passwordSeeds() {
    const char* f = "password";
    SecretBytes key(16);
    // A counting pattern, 0 to 15, rather than random bytes, so that the key is the same in every
    // run.
    for (std::size_t i = 0; i < key.size(); ++i)
        key.data()[i] = static_cast<unsigned char>(i);
    SecretBytes iv(16);
    writeSeed(f, "plain", "secret");
    writeSeed(f, "encrypted", encodeEncryptedPassword("secret", key, iv));
    // 40 characters need more than two AES blocks of 16 bytes, while the short password fits in
    // one.
    writeSeed(f, "encrypted-long", encodeEncryptedPassword(std::string(40, 'p'), key, iv));
    // Has the scheme's prefix, but zz is not a pair of hex digits, so decoding fails before any
    // decryption.
    writeSeed(f, "bad-hex", "aes-128-cbc$zz00");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " CORPUS_DIR\n";
        return 2;
    }
    // Set before the first writer runs. The writers fill separate directories, so their order is
    // free.
    g_sRoot = argv[1];
    clientReplySeeds();
    simCallSeeds();
    streamResponseSeeds();
    httpReplySeeds();
    proxyPipeSeeds();
    libraryPipeSeeds();
    configSeeds();
    passwordSeeds();
    return 0;
}
