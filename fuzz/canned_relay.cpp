/*
 * Answers Hessian calls from memory: it decodes the method name from the call body and builds the
 * matching reply as a string. The method alone picks the answer and the URL is ignored, so the
 * session and channel references handed out need no bookkeeping. The only state kept between calls
 * is the count of restore answers, which StartRestore sets back to zero.
 */
#include "canned_relay.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>

#include "hessian_serialize.h"
#include "sbt_records.h"

namespace {

const char kBase[] = "http://relay.invalid:4411";

// Puts whatever the callback writes between the start and end of a reply, so results, nulls and
// faults are all framed alike.
std::string reply(const std::function<void(std::string&)>& value) {
    std::string out;
    hessianser::write_reply_start(out);
    value(out);
    hessianser::write_reply_end(out);
    return out;
}

std::string nullReply() {
    return reply([](std::string& out) { hessianser::write_NULL(out); });
}

std::string referenceReply(const char* type, const std::string& path) {
    return reply([&](std::string& out) { hessianser::write_remote(type, kBase + path, out); });
}

}  // namespace

std::string CCannedRelay::answer(const std::string&, const std::string& body) {
    std::string method;
    const void* data = body.data();
    unsigned int len = static_cast<unsigned int>(body.size());
    try {
        hessianser::read_remote_call_start(method, data, len);
        if (method == "sbt_connect")
            return referenceReply("com.tarsel.api.private.SBTAccess", "/sbt/session/1");
        if (method == "available_sets") {
            hessiancln::_tag_sbt_set_info daily;
            daily.id = 7;
            daily.name = "Daily";
            return reply([&](std::string& out) { hessiancln::write_sbt_set_info_list({daily}, out); });
        }
        if (method == "allocate_backup_channel")
            return referenceReply("com.tarsel.api.private.SBTBackup", "/sbt/backup/2");
        if (method == "allocate_restore_channel")
            return referenceReply("com.tarsel.api.private.SBTRestore", "/sbt/restore/3");
        if (method == "backed_up_files") {
            std::list<hessiancln::_tag_sbt_file_info> files;
            // The catalogue holds a, b and piece with the ids 10, 11 and 12.
            int id = 10;
            for (const char* name : {"a", "b", "piece"}) {
                hessiancln::_tag_sbt_file_info file;
                file.id = id++;
                file.write_time = file.create_time = 1700000000;
                file.name = name;
                files.push_back(file);
            }
            return reply([&](std::string& out) { hessiancln::write_sbt_file_info_list(files, out); });
        }
        // After the reset, control runs on to the null reply at the end.
        if (method == "StartRestore")
            m_nReceived = 0;
        if (method == "ReceiveMore") {
            // The size asked for comes from the fuzzed call, so it is clamped before the cast:
            // 100000 gives 65536 bytes, and -1 gives 0 instead of a huge unsigned size.
            std::int32_t asked = 0;
            hessianser::read_int32(asked, data, len);
            // Three answers of data (at most 64 KiB each), then the end.
            const std::size_t size =
                m_nReceived++ < 3 ? static_cast<std::size_t>(std::clamp<std::int32_t>(asked, 0, 65536)) : 0;
            return reply([&](std::string& out) { hessianser::write_binary(std::string(size, 'd'), out); });
        }
        // Any method name not matched above, known or not, is answered with null.
        return nullReply();
    } catch (const std::exception& e) {
        return reply([&](std::string& out) { hessianser::write_fault("ProtocolException", e.what(), out); });
    }
}
