// The text of the failure an action raises, for tests that compare it with
// what a caller would be told.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vqktest_support {

// e.what() of the Failure the action raises, or "<no exception>" when it
// returns; a failure of another type escapes and fails the test.
template <typename Failure = std::exception, typename Action>
std::string failureText(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const Failure& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace vqktest_support
