/*
 * Chooses the concrete index class and returns a new object that the caller must delete. For
 * reading, index files beside the data decide before its name does.
 */
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/genome_index_open.h"

#include <string>
#include <unistd.h>

#include "readdata/vcf/linear_index.h"
#include "readdata/vcf/tabix.h"

GenomeIndex* GenomeIndex::create(const char* datafile, const Param& param) {
    std::string p = datafile;
    // Only existence is tested, and ".idx" wins when both files are present.
    if (access((p + ".idx").c_str(), F_OK) == 0) return new LinearIndex(param);
    if (access((p + ".tbi").c_str(), F_OK) == 0) return new Tabix(param);
    return createForOutput(datafile, param);
}

GenomeIndex* GenomeIndex::createForOutput(const char* datafile, const Param& param) {
    if (isCompressedName(datafile)) return new Tabix(param);
    return new LinearIndex(param);
}
