// vqk_password_tool: creates the password key file and prints the encrypted
// form of a password read from standard input, for the "Password" key of a
// session configuration. The password is never echoed or written anywhere
// but as its encrypted form on standard output.
#include "password_encoder.h"
#include "password_key.h"
#include "tool_platform.h"

#include <iostream>
#include <iterator>
#include <string>

namespace {

void usage(const char* program) {
    std::cerr << "Usage: " << program << " create-key [KEY_FILE]\n"
              << "       " << program << " encrypt [KEY_FILE] < password\n"
              << "KEY_FILE defaults to " << defaultPasswordKeyFile() << "\n";
}

// The password: the first line of standard input, or all of it when it has
// no line end.
std::string readPassword() {
    CEchoOff echoOff;
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return password;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        usage(argv[0]);
        return 1;
    }
    const std::string command = argv[1];
    const std::string keyFile = argc == 3 ? argv[2] : defaultPasswordKeyFile();
    try {
        if (command == "create-key") {
            createPasswordKeyFile(keyFile, newPasswordKey());
            std::cerr << "Created key file " << keyFile << "\n";
            return 0;
        }
        if (command == "encrypt") {
            const SecretBytes key = readPasswordKeyFile(keyFile);
            std::cout << encodeEncryptedPassword(readPassword(), key) << std::endl;
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
    usage(argv[0]);
    return 1;
}
