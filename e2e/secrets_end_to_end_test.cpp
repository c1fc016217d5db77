// Secrets and peers across the real processes. A whole session at trace level
// 2 over TLS, and a refused log-on, leave the clear password nowhere: not in
// the trace file, the proxy's output file, the stand-in's call log or the
// system log lines the session wrote; right after the log-on it is not in the
// memory of the proxy or of the host either. One table of TLS peers: each bad
// peer is refused with the handshake's text, the good ones are accepted. And
// OpenSSL files planted where OpenSSL would look by default are never read.
#include "hex.h"
#include "process_memory.h"
#include "process_table.h"
#include "sbt_test_session.h"
#include "script_host_run.h"
#include "sim_test_client.h"
#include "syslog_capture.h"
#include "temp_dir.h"
#include "test_environment.h"
#include "testing/test_certificates.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using kvrelay_test::CSimProcess;
using vqk_e2e::CSbtTestSession;
using vqk_e2e::SbtOutcome;
using vqktest_support::readFile;
using vqktest_support::writeFile;

namespace {

const std::uint64_t kBlock = 65536;
const char kPassword[] = "Clear-Pw-7f3a9c21";
const char kWrongPassword[] = "Wrong-Pw-e81b5d04";

std::string hex(const std::string& text, bool upper) {
    return Bytes2Hex(text.data(), text.size(), upper ? EHexLetters::upper : EHexLetters::lower);
}

// Where in `text` a secret shows, in clear or as a hexadecimal dump; empty
// when it does not.
std::string findSecret(const std::string& text, const std::string& secret) {
    for (const std::string& form : {secret, hex(secret, true), hex(secret, false)}) {
        const std::size_t at = text.find(form);
        if (at != std::string::npos) {
            const std::size_t from = at < 80 ? 0 : at - 80;
            return "'..." + text.substr(from, 160) + "...'";
        }
    }
    return std::string();
}

// The proxies' output files now in /tmp.
std::set<std::string> proxyOutputFiles() {
    std::set<std::string> files;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, 7, "sbtexec") == 0 && name.size() > 11 && name.compare(name.size() - 4, 4, ".out") == 0)
            files.insert(it->path().string());
    }
    return files;
}

class SecretsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { m_pki = transport_testing::generateTestPki(m_dir.path()); }

    // The value of the Password key for `password`, encrypted with the
    // password tool under a key file of its own.
    std::string encrypted(const std::string& password) {
        const std::string keyFile = m_dir.file("password.key");
        std::string output;
        if (!std::ifstream(keyFile).good()) {
            EXPECT_EQ(vqktest_support::runProgram(VQK_PASSWORD_TOOL, {"create-key", keyFile}, output), 0) << output;
        }
        const std::string input = m_dir.file("password.in");
        writeFile(input, password + "\n");
        EXPECT_EQ(vqktest_support::runProgram("/bin/sh", {"-c", std::string("exec \"$0\" encrypt \"$1\" < \"$2\""),
                                                          VQK_PASSWORD_TOOL, keyFile, input},
                                              output),
                  0)
            << output;
        ::unlink(input.c_str());
        const std::size_t at = output.find("aes-128-cbc$");
        return at == std::string::npos ? std::string() : output.substr(at, output.find_first_of("\r\n", at) - at);
    }

    std::string config(unsigned short port, const std::string& password, const std::string& extra) {
        const std::string path = m_dir.file("session.conf");
        writeFile(path, "KV-Relay: https://127.0.0.1:" + std::to_string(port) +
                            "\nUser: backup\nPassword: " + password + "\nPassword Key File: " +
                            m_dir.file("password.key") + "\nBackup Set: daily\n" + extra);
        return path;
    }

    vqktest_support::TempDir m_dir;
    transport_testing::CTestPki m_pki;
};

}  // namespace

TEST_F(SecretsEndToEnd, ClearPasswordShowsNowhereAfterASessionAtTraceLevelTwo) {
    vqk_e2e::CSyslogCapture syslog;
    if (!syslog.available())
        std::printf("NOTE: system log not checked: %s\n", syslog.why().c_str());

    CSimProcess relay(std::string("user backup ") + kPassword + "\nset 7 daily\ngrant backup 7\n",
                      {"--cert", m_pki.trusted.certFile, "--key", m_pki.trusted.keyFile});
    const std::string good = encrypted(kPassword);
    const std::string wrong = encrypted(kWrongPassword);
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(wrong.empty());
    const std::string trace = m_dir.file("sbt.trc");
    const std::string caLine = "CA File: " + m_pki.caFile + "\n";

    // Proxy output files, read while the session runs (a proxy that ends
    // normally removes an empty one), and any that is new afterwards.
    const std::set<std::string> outputFilesBefore = proxyOutputFiles();
    std::set<std::string> outputFiles;
    std::string outputs;
    auto readOutputs = [&](int, int hostPid) {
        for (const vqktest_support::ProcessEntry& proxy : vqktest_support::childrenOf(hostPid)) {
            const std::string file = "/tmp/sbtexec" + std::to_string(proxy.pid) + ".out";
            outputFiles.insert(file);
            outputs += readFile(file);
        }
    };

    // A whole session, then a log-on with the wrong password.
    const std::string block = std::to_string(kBlock);
    vqk_e2e::ScriptRun session =
        vqk_e2e::CScriptHost(SBT_SCRIPT_HOST, VQK_SBT_LIBRARY, trace, 2, m_dir.path(),
                             {{"CONNECT_INFO", config(relay.tlsPort(), good, caLine)}})
            .run({"open", "backup:secret_piece:" + block, "write:3", "close", "pause", "list:secret_piece",
                  "restore:secret_piece:" + block, "read:100", "close", "pause", "remove:secret_piece", "end"},
                 60, readOutputs);
    ASSERT_EQ(session.firstFailure(), nullptr) << session.output;
    EXPECT_EQ(session.find("read:100")->blocks, 3);
    vqk_e2e::ScriptRun refused =
        vqk_e2e::CScriptHost(SBT_SCRIPT_HOST, VQK_SBT_LIBRARY, trace, 2, m_dir.path(),
                             {{"CONNECT_INFO", config(relay.tlsPort(), wrong, caLine)}})
            .run({"open", "end"}, 60);
    ASSERT_NE(refused.firstFailure(), nullptr) << refused.output;
    EXPECT_NE(refused.firstFailure()->text.find("Logon refused: wrong password"), std::string::npos)
        << refused.firstFailure()->text;
    for (const vqk_e2e::ScriptRun* run : {&session, &refused})
        for (int pid : run->proxies) {
            const std::string file = "/tmp/sbtexec" + std::to_string(pid) + ".out";
            outputFiles.insert(file);
            outputs += readFile(file);
        }
    for (const std::string& file : proxyOutputFiles())
        if (!outputFilesBefore.count(file) && outputFiles.insert(file).second)
            outputs += readFile(file);

    // The places a password could leak to.
    struct Place {
        std::string name;
        std::string text;
    };
    std::vector<Place> places = {{"trace file", readFile(trace)},
                                 {"proxy output files", outputs},
                                 {"stand-in call log", relay.callLog()},
                                 {"stand-in output", relay.output()}};
    std::string logLines;
    for (const std::string& message : syslog.messages())
        if (message.find("sbtexec") != std::string::npos)
            logLines += message + "\n";
    if (syslog.available()) {
        EXPECT_NE(logLines.find("INFO:MAIN Initialization"), std::string::npos)
            << "the proxies' start-up lines reach the captured system log";
        places.push_back({"system log", logLines});
    }
    EXPECT_GT(places[0].text.size(), 1000u) << "the trace at level 2 holds the session";
    EXPECT_NE(places[0].text.find("sbtwrite2 Parameters:"), std::string::npos);
    EXPECT_NE(places[2].text.find("\"backup\", \"***\")"), std::string::npos) << places[2].text;
    for (const Place& place : places)
        for (const char* secret : {kPassword, kWrongPassword})
            EXPECT_EQ(findSecret(place.text, secret), "") << "the password shows in the " << place.name;
    std::printf("checked: trace file (%zu bytes), %zu proxy output files (%zu bytes), call log, system log: %s\n",
                places[0].text.size(), outputFiles.size(), outputs.size(),
                syslog.available() ? (std::to_string(logLines.size()) + " bytes of the session's lines").c_str()
                                   : "not readable here");
}

// Every buffer that held the clear password is wiped before it is freed: the
// key file's text, the decoded password, the proxy's pipe read, the log-on
// call and its frame. Right after the log-on answer, a search of the whole
// memory of the proxy and of the host finds no copy, while it does find the
// KV-Relay's address the proxy keeps (so the search sees the heap). The
// password is long and its second half is searched for too: the allocator
// overwrites the first bytes of a freed block with its own pointers. The proxy
// makes itself non-dumpable, so only root with CAP_SYS_PTRACE can read it;
// elsewhere the test is skipped, as it is in a sanitizer build, whose
// allocator and shadow memory (many GiB) the search does not know.
TEST_F(SecretsEndToEnd, ClearPasswordIsInNeitherTheProxysNorTheHostsMemoryAfterTheLogOn) {
#ifdef __SANITIZE_ADDRESS__
    std::printf("SKIP: the memory search runs in the build without sanitizers\n");
    GTEST_SKIP() << "sanitizer build";
#endif
    const std::string password = "Memory-Scan-Pw-3b8e51d0c7a94f26e1d05b9a7c3f8e42";
    const std::string secondHalf = password.substr(password.size() / 2);
    CSimProcess relay("user backup " + password + "\nset 7 daily\ngrant backup 7\n",
                      {"--cert", m_pki.trusted.certFile, "--key", m_pki.trusted.keyFile});
    const std::string good = encrypted(password);
    ASSERT_FALSE(good.empty());
    const std::string address = "https://127.0.0.1:" + std::to_string(relay.tlsPort()) + "/private";

    struct Scanned {
        std::string process;
        vqktest_support::MemorySearch password;
        vqktest_support::MemorySearch address;
    };
    std::vector<Scanned> scanned;
    auto scan = [&](int, int hostPid) {
        std::vector<std::pair<std::string, int>> processes = {{"host", hostPid}};
        for (const vqktest_support::ProcessEntry& proxy : vqktest_support::childrenOf(hostPid))
            processes.push_back({"proxy " + std::to_string(proxy.pid), proxy.pid});
        for (const auto& process : processes)
            scanned.push_back({process.first, vqktest_support::searchProcessMemory(process.second, secondHalf),
                               vqktest_support::searchProcessMemory(process.second, address)});
    };
    vqk_e2e::ScriptRun session =
        vqk_e2e::CScriptHost(SBT_SCRIPT_HOST, VQK_SBT_LIBRARY, m_dir.file("memory.trc"), 2, m_dir.path(),
                             {{"CONNECT_INFO", config(relay.tlsPort(), good, "CA File: " + m_pki.caFile + "\n")}})
            .run({"open", "pause", "end"}, 60, scan);
    ASSERT_EQ(session.firstFailure(), nullptr) << session.output;
    ASSERT_EQ(scanned.size(), 2u) << "the host and its one proxy";
    for (const Scanned& s : scanned) {
        if (!s.password.readable) {
            std::printf("SKIP: the memory of the %s cannot be read here (%s)\n", s.process.c_str(),
                        s.password.why.c_str());
            GTEST_SKIP() << s.password.why;
        }
    }
    for (const Scanned& s : scanned) {
        SCOPED_TRACE(s.process);
        std::string places;
        for (const std::string& place : s.password.found)
            places += "\n  " + place;
        EXPECT_TRUE(s.password.found.empty()) << "the clear password (its second half) is at" << places;
        std::printf("%-14s %zu bytes searched: password (second half) found %zu times, KV-Relay address %zu times\n",
                    s.process.c_str(), s.password.bytesRead, s.password.found.size(), s.address.found.size());
    }
    EXPECT_FALSE(scanned[1].address.found.empty()) << "the search sees the proxy's heap";
}

TEST_F(SecretsEndToEnd, EachBadPeerIsRefusedWithTheHandshakeTextAndGoodPeersAreAccepted) {
    struct Case {
        const char* name;
        const transport_testing::CCertificatePair* cert;
        std::string extra;  // configuration lines
        bool accepted;
    };
    const std::string ca = "CA File: " + m_pki.caFile + "\n";
    const std::vector<Case> cases = {
        {"wrong host name", &m_pki.wrongName, ca, false},
        {"expired certificate", &m_pki.expired, ca, false},
        {"self-signed certificate", &m_pki.untrusted, ca, false},
        {"signed by an unknown CA", &m_pki.unknownCa, ca, false},
        {"signed by the CA of the CA file", &m_pki.trusted, ca, true},
        {"any certificate with Verify Certificate: no", &m_pki.untrusted, "Verify Certificate: no\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSimProcess relay("user backup secret\nset 7 daily\ngrant backup 7\n",
                          {"--cert", c.cert->certFile, "--key", c.cert->keyFile});
        vqktest_support::setEnvironment("CONNECT_INFO", config(relay.tlsPort(), "secret", c.extra));
        CSbtTestSession session(VQK_SBT_LIBRARY, m_dir.file("tls.trc"), 1);
        const SbtOutcome& opening = session.opening();
        std::printf("%-45s %s\n", c.name, opening.ok() ? "accepted" : opening.text.c_str());
        if (c.accepted) {
            ASSERT_TRUE(opening.ok()) << opening.text;
            const std::string data = kvrelay_test::patternBlock(2 * kBlock, 3);
            EXPECT_TRUE(session.backup("tls_piece", data, kBlock).ok());
            std::string restored;
            EXPECT_TRUE(session.restore("tls_piece", kBlock, restored).ok());
            EXPECT_TRUE(restored == data);
        } else {
            EXPECT_FALSE(opening.ok());
            EXPECT_EQ(opening.code, static_cast<std::uint64_t>(SBT_ERROR_MM));
            EXPECT_EQ(opening.text.rfind("sbtcommander::sbt_connect exception: SSL Handshake failed. Error ", 0), 0u)
                << opening.text;
            EXPECT_NE(opening.text.find("certificate verify failed"), std::string::npos) << opening.text;
            EXPECT_EQ(relay.callLog().find("sbt_connect"), std::string::npos) << "nothing reached the stand-in";
        }
    }
    vqktest_support::unsetEnvironment("CONNECT_INFO");
}

// Files planted where OpenSSL would look by default are never read, neither by
// the library (which decodes the password) nor by the proxy (which holds the
// TLS session): a configuration file that would leave OpenSSL without a
// cipher, and a default CA file that trusts the stand-in's CA. Their places
// are given through the environment, as the compiled-in ones would be found.
TEST_F(SecretsEndToEnd, PlantedOpenSslConfigurationAndDefaultCaFileAreNotRead) {
    const std::string plantedConfig = m_dir.file("openssl.cnf");
    writeFile(plantedConfig,
              "openssl_conf = planted_init\n[planted_init]\nproviders = planted_providers\n"
              "[planted_providers]\nnull = planted_null\n[planted_null]\nactivate = 1\n");
    CSimProcess relay("user backup secret\nset 7 daily\ngrant backup 7\n",
                      {"--cert", m_pki.trusted.certFile, "--key", m_pki.trusted.keyFile});
    const std::string password = encrypted("secret");
    ASSERT_FALSE(password.empty());
    const std::map<std::string, std::string> planted = {
        {"OPENSSL_CONF", plantedConfig}, {"SSL_CERT_FILE", m_pki.caFile}, {"SSL_CERT_DIR", m_dir.path()}};
    auto run = [&](const std::string& extra, const std::vector<std::string>& steps) {
        std::map<std::string, std::string> env = planted;
        env["CONNECT_INFO"] = config(relay.tlsPort(), password, extra);
        return vqk_e2e::CScriptHost(SBT_SCRIPT_HOST, VQK_SBT_LIBRARY, m_dir.file("planted.trc"), 1, m_dir.path(),
                                    env)
            .run(steps, 60);
    };

    const vqk_e2e::ScriptRun untrusted = run("", {"open", "end"});
    ASSERT_NE(untrusted.firstFailure(), nullptr) << "the default CA file was trusted: " << untrusted.output;
    EXPECT_NE(untrusted.firstFailure()->text.find("certificate verify failed"), std::string::npos)
        << untrusted.firstFailure()->text;

    const std::string block = std::to_string(kBlock);
    const vqk_e2e::ScriptRun session = run("CA File: " + m_pki.caFile + "\n",
                                           {"open", "backup:planted_piece:" + block, "write:2", "close",
                                            "list:planted_piece", "end"});
    ASSERT_EQ(session.firstFailure(), nullptr) << session.output;
    EXPECT_EQ(session.find("list:planted_piece")->found, 1);
}
