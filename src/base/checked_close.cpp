/*
 * Turns a failed close or commit into an exception with a uniform message. checkedClose and
 * checkedCommit do the work and go through closeFailure, which turns the errno value into text and
 * leaves the wording to closeFailureText.
 */
#include "base/checked_close.h"

#include <cerrno>
#include <cstring>

#include "base/err_fmt.h"
#include "base/temp_files.h"

std::string closeFailureText(std::string_view owner, const std::string& path, const char* reason, CloseText form) {
    const std::string who(owner);
    if (form == CloseText::Output)
        return err_fmt("%s: Failed to close output file %s, %s\n", who.c_str(), path.c_str(), reason);
    // Plain is joined by hand rather than through err_fmt, so it gets none of that function's
    // decoration.
    if (form == CloseText::Plain) return who + ": Failed to close file " + path + ", " + reason;
    if (form == CloseText::NoLineEnd)
        return who.empty() ? err_fmt("Failed to close file %s: %s", path.c_str(), reason)
                           : err_fmt("%s: Failed to close file %s: %s", who.c_str(), path.c_str(), reason);
    return who.empty() ? err_fmt("Failed to close file %s: %s\n", path.c_str(), reason)
                       : err_fmt("%s: Failed to close file %s: %s\n", who.c_str(), path.c_str(), reason);
}

std::runtime_error closeFailure(std::string_view owner, const std::string& path, int err, CloseText form) {
    return std::runtime_error(closeFailureText(owner, path, std::strerror(err ? err : EIO), form));
}

void checkedClose(FILE*& f, std::string_view owner, const std::string& path, CloseText form) {
    if (!f) return;
    FILE* file = f;
    // Cleared before anything can throw, so a repeated call during cleanup returns at once instead
    // of closing the stream twice.
    f = nullptr;
    errno = 0;
    const bool failed = std::fflush(file) != 0 || std::ferror(file) != 0;
    const int firstErr = errno;
    // fclose runs even after a failed flush, since the stream must be released either way. ferror
    // sets no errno, so for an older write error firstErr can be 0; the errno after fclose is then
    // used, and closeFailure turns a remaining 0 into EIO.
    const bool closeFailed = std::fclose(file) != 0;
    if (failed || closeFailed) throw closeFailure(owner, path, firstErr ? firstErr : errno, form);
}

void checkedCommit(StagedFile& f, std::string_view owner, const std::string& path) {
    try {
        f.commit();
    } catch (const std::runtime_error&) {
        throw closeFailure(owner, path, errno);
    }
}
