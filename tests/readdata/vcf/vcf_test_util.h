// Helpers shared by the VCF tests: a scratch directory, whole-file reads and shell commands.
#pragma once

#include <string>

#include "readdata/io/iohandle.h"
#include "support/test_files.h"

namespace vcftest {

using testsupport::haveTool;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

}  // namespace vcftest
