#include "base/checked_close.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/temp_files.h"

namespace {

// /dev/full accepts the buffered write and refuses it when the close flushes: the failure the
// check exists for (a full disk seen only at the end).
FILE* fullDeviceWithPendingBytes() {
    FILE* f = std::fopen("/dev/full", "w");
    if (f) std::fputs("lost line\n", f);
    return f;
}


}  // namespace

TEST(CheckedClose, FailedFlushIsReportedWithOwnerPathAndReason) {
    struct Case {
        std::string owner;
        CloseText form;
        std::string expected;
    };
    const Case cases[] = {
        {"Algo", CloseText::Line, "Error: Algo: Failed to close file /dev/full: No space left on device\n"},
        {"", CloseText::Line, "Error: Failed to close file /dev/full: No space left on device\n"},
        {"", CloseText::NoLineEnd, "Error: Failed to close file /dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        FILE* f = fullDeviceWithPendingBytes();
        ASSERT_NE(f, nullptr);
        std::string what = "no exception";
        try {
            checkedClose(f, c.owner, "/dev/full", c.form);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        EXPECT_EQ(what, c.expected);
        EXPECT_EQ(f, nullptr) << "the handle is cleared even when the close fails";
    }
}

TEST(CheckedClose, GoodCloseAndClosedHandleDoNotThrow) {
    FILE* f = std::fopen("/dev/null", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("kept\n", f);
    EXPECT_NO_THROW(checkedClose(f, "Algo", "/dev/null"));
    EXPECT_EQ(f, nullptr);
    EXPECT_NO_THROW(checkedClose(f, "Algo", "/dev/null"));
}

TEST(CheckedClose, MessageFormsOfTheOtherWriters) {
    EXPECT_EQ(closeFailureText("Orbisect", "out.vcf.gz", "Disk quota exceeded", CloseText::Output),
              "Error: Orbisect: Failed to close output file out.vcf.gz, Disk quota exceeded\n");
    EXPECT_EQ(closeFailureText("Duopile", "out.txt", "No space left on device", CloseText::Plain),
              "Duopile: Failed to close file out.txt, No space left on device");
    // errno 0 never reads "Success": a failed close always names a reason.
    EXPECT_EQ(std::string(closeFailure("A", "p", 0).what()), "Error: A: Failed to close file p: Input/output error\n");
}

TEST(CheckedClose, FailedCommitNamesTheOutput) {
    StagedFile f;
    f.open("/dev/full");  // a device is written in place, so its close carries the write
    std::fputs("lost line\n", f.get());
    std::string what = "no exception";
    try {
        checkedCommit(f, "Algo", "/dev/full");
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    EXPECT_EQ(what, "Error: Algo: Failed to close file /dev/full: No space left on device\n");
}
