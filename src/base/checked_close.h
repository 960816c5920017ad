// Closing an output is where a full disk or a lost write is finally seen, so every close that can
// fail is checked, and all of them report it in one text: the err_fmt message of
// "<owner>: Failed to close file <path>: <reason>\n", or "Failed to close file <path>: <reason>\n"
// when the close belongs to no algo (an empty owner). The few places whose message differs say so
// with a CloseText form.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

class StagedFile;

enum class CloseText {
    Line,       // "[<owner>: ]Failed to close file <path>: <reason>\n" (err_fmt)
    NoLineEnd,  // the same without the line end
    Output,     // a VCF output: "<owner>: Failed to close output file <path>, <reason>\n" (err_fmt)
    Plain,      // the merge of part files: "<owner>: Failed to close file <path>, <reason>" (no "Error: ")
};

// The message of a failed close of `path`, `reason` the system's error text.
std::string closeFailureText(std::string_view owner, const std::string& path, const char* reason,
                             CloseText form = CloseText::Line);
// The same message for an errno value (0 becomes EIO: a failure always names a reason).
std::runtime_error closeFailure(std::string_view owner, const std::string& path, int err,
                                CloseText form = CloseText::Line);

// Closes `f` (when open) and clears it; a pending write error, a failed flush or a failed fclose
// throws closeFailure with the errno of the first failure.
void checkedClose(FILE*& f, std::string_view owner, const std::string& path, CloseText form = CloseText::Line);
// Commits `f` (StagedFile::commit: flush, close, publish); a failure throws closeFailure naming `path`.
void checkedCommit(StagedFile& f, std::string_view owner, const std::string& path);
