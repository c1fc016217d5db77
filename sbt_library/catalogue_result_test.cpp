/*
 * Turns each item list into text and compares it whole, so that codes, values and their order are
 * checked together. A second test covers ownership: the result holds its own names, and empty
 * input still gives a terminated list.
 */
#include "catalogue_result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace {

// The items as text: "code" or "code:value" (names and labels as text,
// numbers as decimal).
std::vector<std::string> itemsOf(const sbtbfinfo* item) {
    std::vector<std::string> items;
    // The end item is added before the return, so an expected list closes with 9999.
    for (;; ++item) {
        std::string text = std::to_string(item->code);
        // These two codes carry text; other values are read as 64-bit numbers, and a null one
        // leaves the bare code, as in "8".
        if (item->code == SBT_BFINFO_NAME || item->code == SBT_BFINFO_LABEL)
            text += std::string(":") + static_cast<const char*>(item->value);
        else if (item->value)
            text += ":" + std::to_string(*static_cast<const std::uint64_t*>(item->value));
        items.push_back(text);
        if (item->code == SBT_BFINFO_END)
            return items;
    }
}

TEST(CatalogueResult, FoundPiecesComeFirstWithTheirDescriptionThenTheMissingOnes) {
    struct Case {
        CCatalogueResult::Share share;
        const char* label;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {CCatalogueResult::Share::Single, "KV-Relay: daily",
         {"1:f1", "2:1", "6:1", "7:2", "5:KV-Relay: daily", "1:m1", "8", "1:m2", "8", "9999"}},
        {CCatalogueResult::Share::Multiple, "On-Disk Data",
         {"1:f1", "2:1", "6:2", "7:2", "5:On-Disk Data", "1:m1", "8", "1:m2", "8", "9999"}},
    };
    for (const Case& c : cases) {
        CCatalogueResult result;
        result.describe(c.share, c.label);
        EXPECT_EQ(c.expected, itemsOf(result.build({"f1"}, {"m1", "m2"}))) << c.label;
    }
}

TEST(CatalogueResult, TheNamesStayWithTheResultUntilTheNextOne) {
    CCatalogueResult result;
    result.describe(CCatalogueResult::Share::Single, "label");
    std::list<std::string> found = {"piece"};
    const sbtbfinfo* items = result.build(found, {});
    // build got a copy of the list, so this change must not reach the item.
    found.front() = "changed";
    EXPECT_STREQ("piece", static_cast<const char*>(items[0].value));
    // No names leave 1 + 0 + 0 items: the end item alone.
    EXPECT_EQ((std::vector<std::string>{"9999"}), itemsOf(result.build({}, {})));
}

}  // namespace
