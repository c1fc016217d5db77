// kvrelay_sim: a stand-in for the KV-Relay backup appliance, serving its
// private remote API over the framed stream (TCP, TLS) and HTTP POST. Prints
// the ports it listens on and "ready", then serves until SIGTERM or SIGINT.
#include <iostream>
#include <stdexcept>

#include "sim_server.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kvrelay::simUsage();
        return 0;
    }
    kvrelay::CSimOptions options;
    try {
        options = kvrelay::parseSimOptions(args);
    } catch (const std::invalid_argument& e) {
        std::cerr << "kvrelay_sim: " << e.what() << "\n" << kvrelay::simUsage();
        return 2;
    }
    try {
        kvrelay::CSimServer server(options);
        server.start();
        std::cout << "stream port " << server.streamPort() << "\n";
        if (options.m_bTls)
            std::cout << "tls port " << server.tlsPort() << "\n";
        if (options.m_bHttp)
            std::cout << "http port " << server.httpPort() << "\n";
        std::cout << "ready" << std::endl;
        server.run();
    } catch (const std::exception& e) {
        std::cerr << "kvrelay_sim: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
