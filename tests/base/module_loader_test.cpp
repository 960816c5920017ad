// The optional modules are found beside the program or in the build's module folder, and each way
// of failing names the module and the reason in the words the algos report to the user.
#include "base/module_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

// `target` as a name relative to the folder of the running test program, the first place the
// loader looks.
std::string besideProgram(const fs::path& target) {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    EXPECT_GT(n, 0);
    const fs::path dir = fs::path(std::string(exe, (size_t)n)).parent_path();
    return fs::relative(target, dir).string();
}

TEST(ModuleLoader, FindsABuiltModuleAndItsEntryPoint) {
    std::string failure;
    EXPECT_NE(loadModuleEntry("morvatel_hdf5.so", "morvatelMakePanelFileStore", "HDF5", "CNV: ", &failure), nullptr)
        << failure;
    EXPECT_EQ(failure, "");
}

TEST(ModuleLoader, EachFailureNamesTheModuleAndWhy) {
    testsupport::TempDir tmp("module_loader");
    const fs::path junk = fs::path(tmp.path()) / "junk.so";
    std::ofstream(junk) << "not a shared object\n";

    std::string failure;
    EXPECT_EQ(loadModuleEntry("morvatel_absent.so", "entry", "OpenCV", "", &failure), nullptr);
    EXPECT_EQ(failure.rfind("the OpenCV module morvatel_absent.so is missing (looked for /", 0), 0u) << failure;
    EXPECT_NE(failure.find("/morvatel_absent.so, /"), std::string::npos) << failure;  // both places
    EXPECT_EQ(failure.back(), ')');

    failure.clear();
    EXPECT_EQ(loadModuleEntry(besideProgram(junk), "entry", "HDF5", "CNV: ", &failure), nullptr);
    EXPECT_EQ(failure.rfind("CNV: cannot load the HDF5 module: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("junk.so"), std::string::npos) << failure;

    failure.clear();
    EXPECT_EQ(loadModuleEntry("morvatel_hdf5.so", "morvatelNoSuchEntry", "HDF5", "CNV: ", &failure), nullptr);
    EXPECT_EQ(failure.rfind("CNV: the HDF5 module /", 0), 0u) << failure;
    EXPECT_NE(failure.find("/morvatel_hdf5.so has no entry point"), std::string::npos) << failure;
}

}  // namespace
