// Proxy side of CApiCallProcessor. The proxy program is not part of this
// build yet: starting it always fails, so a KV-Relay session ends in
// "Failed to Initialize the Proxy." and every exchange reports failure.
#include "apicallprocessor.h"

std::string where_am_i_libvqk_ora_sbt() {
    return VQK_INSTALL_DIR;
}

bool CApiCallProcessor::InitializeProxy() {
    LogTrace("CApiCallProcessor::InitializeProxy ENTER");
    return false;
}

bool CApiCallProcessor::SbtProxyinitialize(const std::string&, const std::string&, const std::string&,
                                           const std::string&) {
    m_bProxyStarted = InitializeProxy();
    return m_bProxyStarted;
}

std::string CApiCallProcessor::GetErrorMessage() {
    return "Failed to Initialize the Proxy.";
}

bool CApiCallProcessor::SbtListEraseAndCheckErrors(const std::string&, const std::string&) { return false; }
std::string CApiCallProcessor::SbtGetSetName() { return std::string(); }
bool CApiCallProcessor::sbtEnd() { return false; }
bool CApiCallProcessor::SbtClose(bool) { return false; }
std::int64_t CApiCallProcessor::SbtReadbuff(void*) { return -1; }
bool CApiCallProcessor::SbtWriteBuff(const void*, std::int64_t) { return false; }
bool CApiCallProcessor::SbtGetFilesInfo(const std::set<std::string>&) { return false; }
bool CApiCallProcessor::SbtRemoveFiles(const std::set<std::string>&) { return false; }
bool CApiCallProcessor::SbtStartRestore(const std::string&, std::int64_t) { return false; }
bool CApiCallProcessor::SbtStartBackup(const std::string&, std::int64_t, std::int64_t) { return false; }
