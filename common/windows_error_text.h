// The system's text for a Windows error code (GetLastError), for failure
// messages of the Windows build. Never raises.
#pragma once

#include <string>

std::string windowsErrorText(unsigned long error);
