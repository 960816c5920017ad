#include "readdata/vcf/vcf_temp_name.h"

#include "base/temp_files.h"

std::string uniqueVcfTempFile(const std::string& dir, const std::string& file, const std::string& tag,
                              const std::string& suffix) {
    std::string stem = file;
    if (!dir.empty()) {
        const size_t slash = file.find_last_of('/');
        stem = dir + "/" + (slash == std::string::npos ? file : file.substr(slash + 1));
    }
    // Beside the output, a failure is reported under the output's name.
    return createUniqueFile(stem + tag, suffix, dir.empty() ? file : "");
}
