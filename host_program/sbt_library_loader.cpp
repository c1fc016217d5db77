/*
 * Loads a library, finds its sbtinit and walks the output list for the context size and the entry
 * table, both of which must be present. The constructor either completes with a zeroed context or
 * throws an exception naming the failed step. init2() then uses that table and context to open the
 * session.
 */
#include "sbt_library_loader.h"

#include "dynamic_library.h"

CSbtLibraryLoader::CSbtLibraryLoader(const std::string& libraryPath, const std::string& traceFile) {
    m_pLibrary = dynamic_library::load(libraryPath);
    if (!m_pLibrary) {
        const std::string detail = dynamic_library::lastError();
        throw sbt_load_exception(sbt_load_exception::step::load,
                                 "Failed to load '" + libraryPath + "': " + detail, detail);
    }
    // The destructor does not run when a constructor throws, so the handler below has to unload
    // the library itself.
    try {
        auto sbtinit = reinterpret_cast<sbtinit_fn>(dynamic_library::symbol(m_pLibrary, "sbtinit"));
        if (!sbtinit)
            throw sbt_load_exception(sbt_load_exception::step::find_sbtinit, "'" + libraryPath + "' has no sbtinit");
        sbt_error_record error{};
        sbtinit_input input[] = {{SBT_INIT_TRACE_NAME, const_cast<char*>(traceFile.c_str())}, {SBT_INIT_END, nullptr}};
        sbtinit_output* output = nullptr;
        if (sbtinit(&error, input, &output) != 0)
            throw sbt_load_exception(sbt_load_exception::step::sbtinit,
                                     "sbtinit failed with error " + std::to_string(error.oracle_error) + " - " +
                                         std::to_string(error.system_error),
                                     std::string(), error);
        std::uint64_t contextSize = 0;
        // A null list or one without the needed entries leaves size 0 or a null table, which the
        // check after the loop refuses.
        for (const sbtinit_output* item = output; item && item->code != SBT_INIT_END; ++item) {
            if (item->code == SBT_INIT_CTX_SIZE && item->value)
                contextSize = *static_cast<const std::uint64_t*>(item->value);
            else if (item->code == SBT_INIT_FUNC_TABLE)
                m_pTable = static_cast<const sbt_func_table*>(item->value);
        }
        if (contextSize == 0 || !m_pTable)
            throw sbt_load_exception(sbt_load_exception::step::init_output,
                                     "sbtinit gave no context size or no version-2 entry table");
        m_context.assign(contextSize, '\0');
    } catch (...) {
        dynamic_library::unload(m_pLibrary);
        throw;
    }
}

CSbtLibraryLoader::~CSbtLibraryLoader() { dynamic_library::unload(m_pLibrary); }

int CSbtLibraryLoader::init2(std::uint64_t traceLevel) {
    // The entry points at the parameter itself, so it is valid only during this call.
    sbtinit2_input input[] = {{SBT_INIT2_TRACE_LEVEL, &traceLevel}, {SBT_INIT2_END, nullptr}};
    return m_pTable->sbtinit2(context(), 0, input, nullptr);
}
