// Makes any bytes safe to send as a Hessian string: well-formed UTF-8 passes
// unchanged, and every ill-formed part becomes U+FFFD. For texts taken from a
// peer and written back (object paths, method names, names in fault
// messages); it never fails and never reads past the text.
#pragma once

#include <string>

namespace hessianser {

// The text with each maximal ill-formed subsequence (a stray or overlong
// byte, a surrogate, a code point above U+10FFFF, a sequence cut short)
// replaced by U+FFFD, as Unicode recommends for decoders.
std::string utf8_repaired(const std::string& text);

// True when the text is well-formed UTF-8 (RFC 3629).
bool utf8_well_formed(const std::string& text);

}  // namespace hessianser
