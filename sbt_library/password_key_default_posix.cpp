// The default key file on Linux: in the fixed installation directory.
#include "password_key.h"

std::string defaultPasswordKeyFile() {
    return std::string(VQK_INSTALL_DIR) + "/password.key";
}
