// Damaged panel-of-normals files read in this process: every one either loads or is refused with
// a message naming the file, never a crash, an overrun or a hang inside the HDF5 library (run
// under the sanitizers to see the overruns). The panel is one the driver writes from the
// synthetic normals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/panel_of_normals.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/cnv";

// The panel of the synthetic normals, written once per test binary run.
const std::string& goodPanel() {
    static testsupport::TempDir dir("cnv_panel_damage");
    static const std::string path = [] {
        const std::string py = testsupport::python3();
        EXPECT_EQ(run(py + " " + kHere + "/synthetic_coverage.py " + dir.path()), "ok\n");
        int st = 0;
        const std::string log = run(std::string(MORVATEL_DRIVER) + " -r " + dir / "ref.fa" + " --algo CNV --coverage " +
                                        dir / "normals.tsv --create_pon " + dir / "pon.h5 2>&1",
                                    &st);
        EXPECT_EQ(st, 0) << log;
        return dir / "pon.h5";
    }();
    return path;
}

// Offsets of the global heap collections, where the variable-length strings live.
std::vector<size_t> heapCollections(const std::string& bytes) {
    std::vector<size_t> out;
    for (size_t at = bytes.find("GCOL"); at != std::string::npos; at = bytes.find("GCOL", at + 1)) out.push_back(at);
    return out;
}

// "" when the panel loads; else the load's message.
std::string loadError(const std::string& path) {
    return testsupport::errorOf([&] {
        PanelOfNormals p;
        p.load(path.c_str());
    });
}

void putLE(std::string& bytes, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

TEST(CnvPanelFile, TheGoodPanelLoads) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    EXPECT_EQ(loadError(goodPanel()), "<no error>");
    const std::string bytes = testsupport::readFile(goodPanel());
    EXPECT_GE(heapCollections(bytes).size(), 2u);
}

TEST(CnvPanelFile, DamagedFilesAndHeapsAreNamedCorrupted) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    const std::string good = testsupport::readFile(goodPanel());
    const std::vector<size_t> heaps = heapCollections(good);
    ASSERT_FALSE(heaps.empty());
    const size_t h = heaps.front();
    testsupport::TempDir w("cnv_panel_cases");
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    std::string noSignature = good, hugeCollection = good, hugeObject = good, wrongVersion = good;
    noSignature[h] = 'X';
    putLE(hugeCollection, h + 8, 0x7fffffffffffull, 8);
    // The first object's size: past its collection.
    putLE(hugeObject, h + 16 + 8, 1u << 30, 8);
    wrongVersion[h + 4] = 7;
    // The stored [samples, targets] dimensions of the first matrix, made to ask for petabytes.
    std::string hugeMatrix = good;
    {
        PanelOfNormals p;
        p.load(goodPanel().c_str());
        std::string dims(16, '\0');
        putLE(dims, 0, static_cast<uint64_t>(p.ownedFnt->cols), 8);
        putLE(dims, 8, static_cast<uint64_t>(p.ownedFnt->rows), 8);
        const size_t at = good.find(dims);
        ASSERT_NE(at, std::string::npos);
        hugeMatrix[at + 5] = 0x10;
    }
    const std::vector<Case> cases = {
        {"no heap signature", noSignature, "is corrupted: the strings of "},
        {"a collection past the file", hugeCollection, "is corrupted: the strings of "},
        {"an object past its collection", hugeObject, "is corrupted: the strings of "},
        {"an unknown heap version", wrongVersion, "is corrupted: the strings of "},
        {"matrix dimensions past the file", hugeMatrix, "is corrupted: "},
        {"cut in half", good.substr(0, good.size() / 2), "Failed to open Panel of Normals input file. Panel of Normals file "},
        {"empty", "", "Failed to open Panel of Normals input file. Panel of Normals file "},
        {"not HDF5", "contig\tstart\tstop\tname\tS1\n", "Failed to open Panel of Normals input file. Panel of Normals file "},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = w / ("case" + std::to_string(n++) + ".h5");
        testsupport::writeFile(path, c.bytes);
        const std::string err = loadError(path);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find(path), std::string::npos) << c.what << ": " << err;
    }
    const std::string missing = w / "missing.h5";
    EXPECT_NE(loadError(missing).find("Failed to open Panel of Normals input file. " + missing + ": No such file"),
              std::string::npos)
        << loadError(missing);
}

// Bytes zeroed or changed two at a time, half of them inside the string heaps; the seed is fixed,
// so every run tries the same panels.
TEST(CnvPanelFile, MutatedPanelsLoadOrAreRefusedNamingTheFile) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    const std::string good = testsupport::readFile(goodPanel());
    const std::vector<size_t> heaps = heapCollections(good);
    ASSERT_FALSE(heaps.empty());
    testsupport::TempDir w("cnv_panel_mutants");
    const std::string path = w / "mutant.h5";
    std::mt19937 rng(20261217);
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        std::string bytes = good;
        for (int k = 0; k < 2; ++k) {
            const size_t at = i % 2 == 0 ? std::min(good.size() - 1, heaps[rng() % heaps.size()] + rng() % 600)
                                         : rng() % good.size();
            bytes[at] = rng() % 2 ? 0 : static_cast<char>(rng() & 0xff);
        }
        testsupport::writeFile(path, bytes);
        const std::string err = loadError(path);
        if (err == "<no error>") continue;
        ++refused;
        EXPECT_NE(err.find(path), std::string::npos) << "mutant " << i << ": " << err;
    }
    // Most heap damage is seen; the rest falls on values the file cannot check.
    EXPECT_GT(refused, 60);
}

// A panel written to a full disk: a private 16 KiB tmpfs in a mount namespace of the run. The
// library crashed closing the file a second time; now the panel is named with the system's reason
// and nothing is left on the disk.
TEST(CnvPanelFile, FullDiskNamesThePanelAndLeavesNothing) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    const std::string dir = goodPanel().substr(0, goodPanel().rfind('/'));
    testsupport::TempDir w("cnv_full");
    int st = 0;
    const std::string probe = run("unshare -rm sh -c 'mount -t tmpfs -o size=16k tmpfs " + w.path() + "' 2>&1", &st);
    if (st != 0) GTEST_SKIP() << "no private mount namespace on this machine: " << probe;
    const std::string out =
        run("unshare -rm sh -c 'mount -t tmpfs -o size=16k tmpfs " + w.path() + " && " + MORVATEL_DRIVER + " -r " + dir +
            "/ref.fa --algo CNV --coverage " + dir + "/normals.tsv --create_pon " + w / "p.h5" + " 2>&1; echo status=$?; ls -A " +
            w.path() + "'");
    EXPECT_NE(out.find("CNV: Failed to write to file " + w / "p.h5: No space left on device"), std::string::npos) << out;
    EXPECT_NE(out.find("status=255\n"), std::string::npos) << out;
    // ls printed nothing after the status: no panel, table or temporary file is left.
    EXPECT_EQ(out.substr(out.find("status=255\n") + 11), "") << out;
}

}  // namespace
