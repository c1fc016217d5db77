// The item list that sbtinfo2 hands the host: for each piece found, its
// name, method, share mode, order and label; for each piece missing, its name
// and "not found"; then the end item. The items point into this object, which
// keeps them and the names they point to until the next list or its end.
#pragma once

#include "sbt_api.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class CCatalogueResult {
public:
    // How a found piece may be shared, as its share item says.
    enum class Share : std::uint64_t { Single = 1, Multiple = 2 };

    CCatalogueResult() = default;
    CCatalogueResult(const CCatalogueResult&) = delete;
    CCatalogueResult& operator=(const CCatalogueResult&) = delete;

    // How the found pieces of the lists to come are described.
    void describe(Share share, const std::string& label);
    // The list for these names, found ones first, each group in the order
    // given; replaces the previous list.
    sbtbfinfo* build(std::list<std::string> found, std::list<std::string> missing);
    // Drops the list and its names.
    void clear();

private:
    Share m_share = Share::Single;
    std::string m_sLabel;
    std::list<std::string> m_lFound;
    std::list<std::string> m_lMissing;
    std::unique_ptr<sbtbfinfo[]> m_pItems;
};
