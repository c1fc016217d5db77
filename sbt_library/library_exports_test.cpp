// The shared library exports the SBT entry points and nothing else.
#include "child_process.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <sstream>
#include <string>

namespace {

TEST(LibraryExportsTest, OnlyTheEntryPointsAreExported) {
    std::string output;
    // nm lists the dynamic symbols the library defines; undefined ones, which it imports, are left
    // out.
    ASSERT_EQ(0, vqktest_support::runProgram(VQK_NM_PROGRAM, {"-D", "--defined-only", VQK_SBT_LIBRARY_PATH}, output)) << output;
    std::set<std::string> symbols;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        // A line with fewer than three fields leaves the name empty and is skipped.
        if (!name.empty())
            symbols.insert(name);
    }
    const std::set<std::string> expected = {"sbtinit", "sbtopen", "sbtclose", "sbtwrite", "sbtread", "sbtremove", "sbtinfo"};
    EXPECT_EQ(expected, symbols) << output;
}

TEST(LibraryExportsTest, LoadsWithAllSymbolsResolved) {
    // RTLD_NOW resolves undefined functions during the load, so a missing one fails here and not
    // at its first call.
    void* handle = ::dlopen(VQK_SBT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << ::dlerror();
    EXPECT_NE(nullptr, ::dlsym(handle, "sbtinit"));
    // An internal function must not be found under its plain name, nor under its mangled C++ name.
    EXPECT_EQ(nullptr, ::dlsym(handle, "sbtinit2_impl"));
    EXPECT_EQ(nullptr, ::dlsym(handle, "_Z13sbtinit2_implP19_tag_sbt_backup_ctxmP8sbt_itemS2_"));
    ::dlclose(handle);
}

}  // namespace
