// Reply bodies for the stub tests. Test code only.
#pragma once

#include <stdexcept>
#include <string>

#include "hessian_serialize.h"
#include "test_bytes.h"
#include "failure_text.h"

namespace stub_test {

using vqktest_support::failureText;

using hessianser_test::bytes;

inline std::string replyOf(const std::string& value) { return bytes({'r', 1, 0}) + value + "z"; }

const std::string kEmptyReply = bytes({'r', 1, 0, 'z'});
const std::string kNullReply = bytes({'r', 1, 0, 'N', 'z'});
const std::string kReleaseCall = bytes({'c', 1, 0, 'm', 0, 7}) + "Release" + "z";

// A fault after the reply start, as a serving peer writes it.
inline std::string faultReply(const std::string& code, const std::string& message) {
    std::string out;
    hessianser::write_reply_start(out);
    hessianser::write_fault(code, message, out);
    hessianser::write_reply_end(out);
    return out;
}

inline std::string referenceReply(const std::string& type, const std::string& url) {
    std::string value;
    hessianser::write_remote(type, url, value);
    return replyOf(value);
}

// The call a stub is expected to send, built from its parts.
inline std::string callOf(const std::string& method, const std::string& arguments = "") {
    std::string out;
    hessianser::write_remote_call_start(method, out);
    return out + arguments + "z";
}

// Collects what the callbacks of one callback-form call received.
struct Outcome {
    int successes = 0;
    std::string error;
    bool failed = false;
    void onError(const std::string& text) {
        failed = true;
        error = text;
    }
};

}  // namespace stub_test
