// Loads an SBT library (dlopen, or LoadLibrary on Windows) and opens one session context on it the
// way the database does: sbtinit with the trace file hands out the context
// size and the version-2 entry table, sbtinit2 with the trace level opens the
// session. It never ends the session (its owner calls sbtend first) and
// unloads the library only when it is destroyed.
#pragma once

#include "sbt_api.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

// A library that could not be loaded or gave no usable entry table. what() is
// the whole message; the step and its details let a caller word it its own way.
class sbt_load_exception : public std::exception {
public:
    enum class step {
        load,          // loading failed; detail() holds the system's text
        find_sbtinit,  // the library exports no sbtinit
        sbtinit,       // sbtinit failed; initError() holds its error record
        init_output,   // sbtinit listed no context size or no version-2 entry table
    };

    sbt_load_exception(step failed, std::string message, std::string detail = std::string(),
                       sbt_error_record initError = sbt_error_record{})
        : m_failed(failed),
          m_sMessage(std::move(message)),
          m_sDetail(std::move(detail)),
          m_initError(initError) {}
    const char* what() const noexcept override { return m_sMessage.c_str(); }
    step failedStep() const { return m_failed; }
    const std::string& detail() const { return m_sDetail; }
    const sbt_error_record& initError() const { return m_initError; }

private:
    step m_failed;
    std::string m_sMessage;
    std::string m_sDetail;
    sbt_error_record m_initError;
};

class CSbtLibraryLoader {
public:
    // Loads the library, calls sbtinit with the trace file and sizes a zeroed
    // session context as it says. Throws sbt_load_exception (the library is
    // unloaded again).
    CSbtLibraryLoader(const std::string& libraryPath, const std::string& traceFile);
    ~CSbtLibraryLoader();
    CSbtLibraryLoader(const CSbtLibraryLoader&) = delete;
    CSbtLibraryLoader& operator=(const CSbtLibraryLoader&) = delete;

    // Calls sbtinit2 with the trace level and returns what it returned (0 or
    // -1; after -1 the entry table's sbterror tells why).
    int init2(std::uint64_t traceLevel);

    // The version-2 entry table and the session context; valid while this
    // loader lives.
    const sbt_func_table& table() const { return *m_pTable; }
    sbt_ctx* context() { return reinterpret_cast<sbt_ctx*>(m_context.data()); }

private:
    void* m_pLibrary = nullptr;
    const sbt_func_table* m_pTable = nullptr;
    std::vector<char> m_context;  // the session context, sized as sbtinit says
};
