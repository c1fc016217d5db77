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

void usage(std::ostream& out, const char* program) {
    out << "Usage: " << program << " create-key [KEY_FILE]\n"
        << "       " << program << " encrypt [KEY_FILE] < password\n"
        << "KEY_FILE defaults to " << defaultPasswordKeyFile() << "\n";
}

void help(const char* program) {
    usage(std::cout, program);
    std::cout << "\n"
              << "create-key  writes a new random key to KEY_FILE (mode 0600); an existing\n"
              << "            file is never replaced\n"
              << "encrypt     reads a password from the first line of standard input and\n"
              << "            prints its encrypted form, the value for the Password key\n"
              << "\n"
              << "Exit status: 0 done, 1 bad command line, 2 failure (the reason is printed).\n";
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
    if (argc == 2 && std::string(argv[1]) == "--help") {
        help(argv[0]);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        usage(std::cerr, argv[0]);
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
    usage(std::cerr, argv[0]);
    return 1;
}
