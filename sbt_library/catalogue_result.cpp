/*
 * Flattens two name lists into one array of code/value items and hands out a raw pointer to it.
 * The values point at the stored names, the label and the constants below, so the array stays
 * usable only until the next build or clear. The share mode and label are read during build, so
 * describe has to come before it.
 */
#include "catalogue_result.h"

#include <utility>

namespace {

// Values the items point to.
std::uint64_t const_SBTBFINFO_METHOD_STREAM = 1;
std::uint64_t const_SBTBFINFO_SHARE_SINGLE = 1;
std::uint64_t const_SBTBFINFO_SHARE_MULTIPLE = 2;
std::uint64_t const_SBTBFINFO_ORDER_RANDOM = 2;

}  // namespace

void CCatalogueResult::describe(Share share, const std::string& label) {
    m_share = share;
    m_sLabel = label;
}

sbtbfinfo* CCatalogueResult::build(std::list<std::string> found, std::list<std::string> missing) {
    clear();
    m_lFound = std::move(found);
    m_lMissing = std::move(missing);
    // Five items per found name, two per missing one and the end item: one found and two missing
    // give 1 + 5 + 4 = 10.
    m_pItems.reset(new sbtbfinfo[1 + 5 * m_lFound.size() + 2 * m_lMissing.size()]);
    sbtbfinfo* item = m_pItems.get();
    auto put = [&item](std::uint64_t code, const void* value) {
        item->code = code;
        item->value = const_cast<void*>(value);
        ++item;
    };
    const std::uint64_t* share =
        m_share == Share::Multiple ? &const_SBTBFINFO_SHARE_MULTIPLE : &const_SBTBFINFO_SHARE_SINGLE;
    for (const std::string& name : m_lFound) {
        put(SBT_BFINFO_NAME, name.c_str());
        put(SBT_BFINFO_METHOD, &const_SBTBFINFO_METHOD_STREAM);
        put(SBT_BFINFO_SHARE, share);
        put(SBT_BFINFO_ORDER, &const_SBTBFINFO_ORDER_RANDOM);
        put(SBT_BFINFO_LABEL, m_sLabel.c_str());
    }
    for (const std::string& name : m_lMissing) {
        put(SBT_BFINFO_NAME, name.c_str());
        put(SBT_BFINFO_NOT_FOUND, nullptr);
    }
    put(SBT_BFINFO_END, nullptr);
    return m_pItems.get();
}

void CCatalogueResult::clear() {
    m_pItems.reset();
    m_lFound.clear();
    m_lMissing.clear();
}
