// Writable LMDB name sets as Twinmark writes them: growth past the initial map, one entry per
// name, read back by a read-only set and by mdb_dump.
#include "readdata/reads/string_mdb_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

TEST(StringMdbSetWriteTest, GrowsPastTheInitialMapAndReadsBack) {
    ASSERT_TRUE(testsupport::toolPresent("mdb_dump"));
    testsupport::TempDir tmp("mdbset");
    const std::string path = tmp / "names.db";
    std::vector<std::string> names;
    // About 30 MiB of keys: the 10 MiB map has to double at least twice.
    for (int i = 0; i < 150000; ++i) names.push_back("read_" + std::to_string(i) + "_" + std::string(180, 'x'));
    {
        StringMdbSet set;
        set.open(path, "w");
        EXPECT_EQ(0u, set.size());
        std::vector<const char*> batch;
        for (size_t i = 0; i < names.size(); ++i) {
            batch.push_back(names[i].c_str());
            if (batch.size() == 50000) {
                ASSERT_TRUE(set.insertAll(batch));
                batch.clear();
            }
        }
        ASSERT_TRUE(set.insert(names[0].c_str()));  // again: still one entry
        ASSERT_TRUE(set.insert(""));                // LMDB keeps no empty key
        EXPECT_EQ(names.size(), set.size());
        EXPECT_GT(set.mapSize, (size_t)StringMdbSet::kInitialMapSize * 2);
    }
    StringMdbSet read;
    read.open(path, "r");
    EXPECT_EQ(names.size(), read.size());
    for (size_t i : {size_t(0), size_t(77777), names.size() - 1}) EXPECT_TRUE(read.contains(names[i].c_str()));
    EXPECT_FALSE(read.contains("read_x"));
    EXPECT_EQ(std::to_string(names.size()) + "\n",
              testsupport::run("mdb_dump -n " + path + " | grep -c '^ 7265'"));
}

TEST(StringMdbSetWriteTest, FailuresAreNeverSuccess) {
    testsupport::TempDir tmp("mdbset");
    StringMdbSet set;
    EXPECT_EQ("mdb failed", testsupport::errorOf([&] { set.open(tmp / "no/such/dir/names.db", "w"); }));
    StringMdbSet ro;
    testsupport::writeFile(tmp / "garbage.db", std::string(8192, 'g'));
    EXPECT_EQ("mdb failed", testsupport::errorOf([&] { ro.open(tmp / "garbage.db", "r"); }));
}

}  // namespace
