// The password decoder: the input is the configured "Password" value, decoded
// with a fixed key file as the library decodes it (a plain value passes, an
// encrypted one is checked and decrypted).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "passwordenc.h"
#include "scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string keyFile = [] {
        const std::string path = fuzzScratchDir() + "/password.key";
        std::ofstream(path) << "000102030405060708090A0B0C0D0E0F\n";
        return path;
    }();
    // The value is a C string in the configuration reader's map.
    const std::string value(reinterpret_cast<const char*>(data), size);
    try {
        (void)decodeEncryptedPassword(value.c_str(), keyFile);
    } catch (const std::exception&) {
    }
    return 0;
}
