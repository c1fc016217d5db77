/*
 * Keeps vqktest.log open as a plain append stream while the object lives.
 */
#include "vqktest_log.h"

#include <fstream>

struct CVqktestLog::CState {
    std::ofstream file{"vqktest.log", std::ios::out | std::ios::app};
};

CVqktestLog::CVqktestLog() : m_pState(new CState) {}

CVqktestLog::~CVqktestLog() = default;
