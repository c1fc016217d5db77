/*
 * Keeps a message as an ordered list of runs: owned bytes sit back to back in one string, and
 * borrowed bytes are known only by pointer and length. append and borrow add runs and keep the
 * total size in step, run turns a stored entry into a readable pointer, and flatten joins the runs
 * in order. write_binary_gathered feeds both, owning chunk heads and borrowing payloads.
 */
#include "gathered_bytes.h"

#include "binary_chunks.h"

#include <utility>

namespace hessianser {

CGatheredBytes::CGatheredBytes(std::string bytes) : m_sOwned(std::move(bytes)) {
    if (!m_sOwned.empty()) {
        m_vRuns.push_back(Entry{false, 0, nullptr, m_sOwned.size()});
        m_nSize = m_sOwned.size();
    }
}

void CGatheredBytes::append(const void* data, std::size_t size) {
    if (size == 0)
        return;
    // Consecutive owned bytes make one run.
    if (!m_vRuns.empty() && !m_vRuns.back().m_bBorrowed)
        m_vRuns.back().m_nSize += size;
    else
        m_vRuns.push_back(Entry{false, m_sOwned.size(), nullptr, size});
    // A new run took its offset from the size before this line, so the bytes must go in last.
    m_sOwned.append(static_cast<const char*>(data), size);
    m_nSize += size;
}

void CGatheredBytes::borrow(const void* data, std::size_t size) {
    if (size == 0)
        return;
    m_vRuns.push_back(Entry{true, 0, static_cast<const char*>(data), size});
    m_nSize += size;
}

CGatheredBytes::CRun CGatheredBytes::run(std::size_t index) const {
    const Entry& entry = m_vRuns.at(index);
    if (entry.m_bBorrowed)
        return CRun{entry.m_pData, entry.m_nSize, true};
    return CRun{m_sOwned.data() + entry.m_nOffset, entry.m_nSize, false};
}

std::string CGatheredBytes::flatten() const {
    std::string bytes;
    bytes.reserve(m_nSize);
    for (std::size_t i = 0; i < m_vRuns.size(); ++i) {
        const CRun part = run(i);
        bytes.append(part.m_pData, part.m_nSize);
    }
    return bytes;
}

std::string CGatheredBytes::take() && {
    if (m_vRuns.size() == 1 && !m_vRuns.front().m_bBorrowed) {
        m_vRuns.clear();
        m_nSize = 0;
        return std::move(m_sOwned);
    }
    return flatten();
}

void write_binary_gathered(const void* data, std::size_t size, CGatheredBytes& out) {
    const CBinaryChunkPlan plan(size);
    const char* const bytes = static_cast<const char*>(data);
    for (std::size_t i = 0; i < plan.chunkCount(); ++i) {
        const CBinaryChunk chunk = plan.chunk(i);
        out.append(chunk.m_head, sizeof chunk.m_head);
        // For a chunk with no payload borrow adds nothing, and the head stands alone.
        out.borrow(bytes + chunk.m_nDataOffset, chunk.m_nLength);
    }
}

}  // namespace hessianser
