// concurrency tests: ErrFmt.BuffersArePerThread
#include "base/err_fmt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

// Formats registered by the other test unit (err_fmt_units_test.cpp).
const char* otherUnitMessage(int n);
const char* otherUnitDuplicate();
const char* otherUnitInlineAndTemplate();

namespace {

std::string dumpToString(const ErrorCatalog* catalog) {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    if (catalog) catalog->dump(f);
    else dumpErrorFormats(f);
    fclose(f);
    std::string s(data, size);
    free(data);
    return s;
}

// Splits a listing into its formats; every entry starts with "<code>\t".
std::vector<std::pair<int, std::string>> parseListing(const std::string& listing, const std::string& marker) {
    std::vector<std::pair<int, std::string>> out;
    size_t pos = 0;
    while ((pos = listing.find(marker, pos)) != std::string::npos) {
        size_t start = pos + marker.size();
        size_t next = listing.find(marker, start);
        out.emplace_back(-1, listing.substr(start, next == std::string::npos ? std::string::npos : next - start));
        pos = start;
    }
    return out;
}

}  // namespace

TEST(ErrFmt, FormatsWithErrorPrefix) {
    EXPECT_STREQ(err_fmt("%s: Missing bam input", "Copylane"), "Error: Copylane: Missing bam input");
    EXPECT_STREQ(err_fmt("%d of %u at %s:%ld\n", -3, 7u, "chr2", 123456789L), "Error: -3 of 7 at chr2:123456789\n");
    EXPECT_STREQ(err_fmt("no arguments at all"), "Error: no arguments at all");
    EXPECT_STREQ(err_fmt("%s", "100% sure"), "Error: 100% sure");
}

TEST(ErrStr, CopiesFormatUnchanged) {
    EXPECT_STREQ(err_str("Fork failed\n"), "Error: Fork failed\n");
    EXPECT_STREQ(err_str("keeps %s and 100%"), "Error: keeps %s and 100%");
}

TEST(ErrFmt, ThrownTextSurvivesNextMessage) {
    std::invalid_argument first(err_fmt("%s: unknown option %s", "Pilecall", "--x"));
    const char* second = err_fmt("%s: other", "Pilecall");
    EXPECT_STREQ(first.what(), "Error: Pilecall: unknown option --x");
    EXPECT_STREQ(second, "Error: Pilecall: other");
}

TEST(ErrFmt, LongMessagesAreTruncatedWithinBuffer) {
    std::string big(10000, 'y');
    std::string msg = err_fmt("%s tail", big.c_str());
    // "Error: %s tail", its zero and the message share 4096 bytes.
    const size_t prefix = strlen("Error: %s tail") + 1;
    EXPECT_EQ(msg.size(), 4096 - prefix - 1);
    EXPECT_EQ(msg.compare(0, 7, "Error: "), 0);
    EXPECT_EQ(msg.find_first_not_of('y', 7), std::string::npos);
}

TEST(ErrFmt, BuffersArePerThread) {
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 2000; ++i) {
                const char* m = err_fmt("thread %d message %d", t, i);
                std::string expect = "Error: thread " + std::to_string(t) + " message " + std::to_string(i);
                std::this_thread::yield();
                if (expect != m) ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(ErrorCatalogListing, ListsFormatsOfSeveralUnitsOnceSortedWithCodeMinusOne) {
    // Use the formats, so the registrations of both units are certainly part of this program.
    EXPECT_STREQ(otherUnitMessage(5), "Error: core unit B message 5\n");
    EXPECT_STREQ(otherUnitDuplicate(), "Error: core shared format\n");
    EXPECT_STREQ(err_str("core shared format\n"), "Error: core shared format\n");
    EXPECT_STREQ(err_fmt("core unit A %s\n", "x"), "Error: core unit A x\n");
    EXPECT_STREQ(err_str("CORE SHARED FORMAT\n"), "Error: CORE SHARED FORMAT\n");
    EXPECT_STREQ(otherUnitInlineAndTemplate(), "Error: core templated 2\n");

    std::string listing = dumpToString(nullptr);
    EXPECT_NE(listing.find("-1\tcore unit A %s\n"), std::string::npos);
    EXPECT_NE(listing.find("-1\tcore unit B message %d\n"), std::string::npos);
    EXPECT_NE(listing.find("-1\tFork failed\n"), std::string::npos);
    EXPECT_NE(listing.find("-1\tcore inline %s\n"), std::string::npos);
    EXPECT_NE(listing.find("-1\tcore templated %ld\n"), std::string::npos);
    EXPECT_NE(listing.find("-1\t%s: Missing bam input"), std::string::npos);

    // Every place of use is counted; the listing shows each text once. The upper-case twin differs
    // only in letter case and is used in fewer places, so it is left out.
    const ErrorCatalog& catalog = ErrorCatalog::instance();
    ASSERT_NE(catalog.findFormat("core shared format\n"), nullptr);
    EXPECT_EQ(catalog.findFormat("core shared format\n")->uses, 2);
    ASSERT_NE(catalog.findFormat("CORE SHARED FORMAT\n"), nullptr);
    EXPECT_EQ(catalog.findFormat("CORE SHARED FORMAT\n")->uses, 1);

    auto entries = parseListing(listing, "-1\t");
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(listing.compare(0, 3, "-1\t"), 0);
    int shared = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (strcasecmp(entries[i].second.c_str(), "core shared format\n") == 0) {
            ++shared;
            EXPECT_EQ(entries[i].second, "core shared format\n");
        }
        if (i > 0) {
            EXPECT_LT(strcasecmp(entries[i - 1].second.c_str(), entries[i].second.c_str()), 0)
                << entries[i - 1].second << " / " << entries[i].second;
        }
    }
    EXPECT_EQ(shared, 1);
    EXPECT_EQ(entries.size() + 1, catalog.formatCount());  // all but the case twin
}

TEST(ErrorCatalog, CodedEntriesAreFoundAndListedBeforeUncoded) {
    const char* entries[] = {"(7) Bad thing", "(3) Other thing\n", nullptr};
    const char* formats[] = {"zeta\n", "Alpha\n", "alpha\n", "alpha\n", "Bad thing", "Other thing\n", "zeta\n"};
    ErrorCatalog catalog(entries, formats, formats + 7);
    ASSERT_NE(catalog.find("Bad thing"), nullptr);
    EXPECT_STREQ(catalog.find("Bad thing")->value, "(7) Bad thing");
    EXPECT_EQ(catalog.find("bad thing"), nullptr);
    EXPECT_EQ(catalog.find("Missing"), nullptr);
    EXPECT_EQ(catalog.formatCount(), 5u);
    EXPECT_EQ(dumpToString(&catalog), "3\tOther thing\n7\tBad thing-1\talpha\n-1\tzeta\n");
}

TEST(ErrorCatalog, EmptyAndNullFormatLists) {
    const char* formats[] = {nullptr, "only\n", nullptr};
    ErrorCatalog catalog(nullptr, formats, formats + 3);
    EXPECT_EQ(catalog.formatCount(), 1u);
    EXPECT_EQ(dumpToString(&catalog), "-1\tonly\n");
    ErrorCatalog empty(nullptr, nullptr, nullptr);
    EXPECT_EQ(dumpToString(&empty), "");
}
