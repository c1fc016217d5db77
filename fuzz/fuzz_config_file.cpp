// The configuration file reader: the input is a whole configuration file,
// read from a file as the library reads one, then asked for every key the
// library knows.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "inifile.h"
#include "scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzzScratchDir() + "/session.conf";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CIniFileReader config;
    try {
        config.read(path);
    } catch (const std::exception&) {
        return 0;
    }
    for (const char* key : {"KV-Relay", "Disk Source", "User", "Password", "Backup Set", "Password Key File",
                            "CA File", "Verify Certificate", "", "kv-relay"}) {
        try {
            if (config.has_key(key))
                (void)std::string(config.get(key));
        } catch (const std::exception&) {
        }
    }
    return 0;
}
