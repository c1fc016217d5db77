// Callback types of the stubs with completion callbacks. The success callback
// takes nothing for methods without a result and the result by value
// otherwise; the error callback takes the error text.
#pragma once

#include <boost/function.hpp>

#include <string>

namespace hessiancln {

typedef boost::function<void()> done_callback_t;
typedef boost::function<void(const std::string&)> error_callback_t;

}  // namespace hessiancln
