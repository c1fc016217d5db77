// One Hessian call being served: reads its arguments at the cursor (noting
// each for the call log), and gives the reply buffer to write the result to.
// Lives for one call on one thread; it never owns the body it reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "binary_preview.h"

namespace kvrelay {

class CRemoteCall {
public:
    // `data`/`len` is the cursor just after the method name; `out` receives
    // the reply value (the caller writes reply start and end).
    // A preview, when given, spares readBinary the block's checksum.
    CRemoteCall(const std::string& baseUrl, const std::string& path, const std::string& method, const void* data,
                unsigned int len, std::string& out, const CBinaryPreview* preview = nullptr);

    const std::string& baseUrl() const { return m_sBaseUrl; }  // scheme://host:port
    const std::string& path() const { return m_sPath; }
    const std::string& method() const { return m_sMethod; }

    // Argument readers; each throws hessianser::serialize_exception on a value
    // of another kind.
    std::string readString();
    std::string readSecret();  // logged as "***"
    std::int32_t readInt32();
    std::int64_t readInt64();
    std::vector<std::int32_t> readIds();
    // Spans into the body (valid while the body is) and their CRC-32.
    const std::vector<struct iovec>& readBinary(std::uint32_t& crc, std::uint64_t& size);
    // Requires the call end marker after the arguments.
    void endArguments();

    std::string& reply() { return m_out; }
    void noteResult(const std::string& note) { m_sResultNote = note; }

    // "method(arg, arg)" for the call log.
    std::string describe() const;
    const std::string& resultNote() const { return m_sResultNote; }

private:
    void note(const std::string& text);

    std::string m_sBaseUrl;
    std::string m_sPath;
    std::string m_sMethod;
    const void* m_pData;
    unsigned int m_nLen;
    std::string& m_out;
    const CBinaryPreview* m_pPreview;
    std::vector<struct iovec> m_spans;
    std::string m_sArgs;
    std::string m_sResultNote;
};

}  // namespace kvrelay
