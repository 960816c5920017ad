#include "readdata/vcf/vcf_temp_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/err_fmt.h"
#include "base/temp_files.h"

std::string uniqueVcfTempFile(const std::string& dir, const std::string& file, const std::string& tag,
                              const std::string& suffix) {
    std::string stem = file;
    if (!dir.empty()) {
        const size_t slash = file.find_last_of('/');
        stem = dir + "/" + (slash == std::string::npos ? file : file.substr(slash + 1));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The bare unique name reserves the stem; the name with the suffix is created beside it.
        const std::string reserved = uniqueFileBeside(stem, tag.c_str());
        if (suffix.empty()) return reserved;
        const std::string name = reserved + suffix;
        TempFiles::Hold hold;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int err = errno;
        TempFiles::remove(reserved);
        if (fd >= 0) {
            ::close(fd);
            TempFiles::add(name);
            return name;
        }
        if (err != EEXIST)
            throw std::runtime_error(err_fmt("Failed to create file %s: %s\n", name.c_str(), std::strerror(err)));
    }
    throw std::runtime_error(err_fmt("Failed to create a unique file beside %s\n", stem.c_str()));
}
