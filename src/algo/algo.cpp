#include "algo/algo.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/err_fmt.h"
#include "base/temp_files.h"

const char* runModeName(int mode) {
    switch (mode) {
    case MODE_TRAVERSAL: return "traversal";
    case MODE_SHARDED: return "sharded traversal";
    case MODE_NON_TRAVERSAL: return "non-traversal";
    default: return nullptr;
    }
}

std::map<std::string, AlgoBuilder*>& algoRegistry() {
    static std::map<std::string, AlgoBuilder*> registry;
    return registry;
}

void registerAlgo(const char* name, AlgoBuilder* builder) {
    algoRegistry()[name] = builder;
}

AlgoBuilder* findAlgoBuilder(const std::string& name) {
    auto& registry = algoRegistry();
    auto it = registry.find(name);
    return it == registry.end() ? nullptr : it->second;
}

Algo::Algo(AlgoContext* ctx, int argc, char** argv)
    : context(ctx), name(argc > 0 && argv && argv[0] ? argv[0] : ""), modes(1u << MODE_TRAVERSAL) {
    if (helpMode()) addMode(MODE_HELP);
}

Algo::~Algo() = default;

bool Algo::supportsMode(int mode) const {
    return mode >= 0 && mode < 32 && (modes >> mode & 1u);
}

void Algo::open() {
    const int m = context ? context->mode : MODE_TRAVERSAL;
    if (supportsMode(m)) return;
    char buf[256];
    if (static_cast<unsigned>(m) > MODE_NON_TRAVERSAL)
        std::snprintf(buf, sizeof buf, "Algo %s unknown mode %d", name.c_str(), m);
    else
        std::snprintf(buf, sizeof buf, "Algo %s does not support %s mode", name.c_str(), runModeName(m));
    throw std::runtime_error(buf);
}

namespace {

struct NamedFormat {
    const char* suffix;
    const char* format;
};

// Longer suffixes first: ".vcf.gz" is found before ".gz" could be.
constexpr NamedFormat kNamedFormats[] = {
    {".bam", "a BAM file"},           {".cram", "a CRAM file"},        {".sam", "a SAM file"},
    {".vcf.gz", "a VCF file"},        {".vcf.bgz", "a VCF file"},      {".vcf", "a VCF file"},
    {".bcf", "a BCF file"},           {".bai", "an index"},            {".crai", "an index"},
    {".tbi", "an index"},             {".csi", "an index"},            {".idx", "an index"},
};

bool hasSuffix(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() > n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// The suffixes a name of this kind may end with, for the message.
const char* expectedNames(OutputKind kind) {
    switch (kind) {
    case OutputKind::BAM: return "a .bam name";
    case OutputKind::CRAM: return "a .cram name";
    case OutputKind::VCF: return "a .vcf or .vcf.gz name";
    case OutputKind::TEXT: return "a text file name";
    }
    return "";
}

bool fits(OutputKind kind, const char* suffix) {
    const std::string s = suffix;
    switch (kind) {
    case OutputKind::BAM: return s == ".bam";
    case OutputKind::CRAM: return s == ".cram";
    case OutputKind::VCF: return s == ".vcf" || s == ".vcf.gz" || s == ".vcf.bgz";
    case OutputKind::TEXT: return false;
    }
    return false;
}

const char* kindName(OutputKind kind) {
    switch (kind) {
    case OutputKind::BAM: return "BAM";
    case OutputKind::CRAM: return "CRAM";
    case OutputKind::VCF: return "VCF";
    case OutputKind::TEXT: return "text";
    }
    return "";
}

// The folder an output is written into: what comes before its last '/', "." without one.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Why `path` cannot be written as an output, or "" when nothing stands in the way. Every output is
// written beside its name first and then renamed over it, so the folder must take new files and
// the name must not be a folder.
std::string unwritableReason(const std::string& path) {
    struct stat st;
    if (path.back() == '/' || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return "it is a folder";
    const std::string folder = folderOf(path);
    if (::stat(folder.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return "the folder " + folder + " does not exist";
        return "the folder " + folder + " cannot be reached (" + std::strerror(err) + ")";
    }
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "the folder " + folder + " is not writable (" + std::strerror(errno) + ")";
    return "";
}

}  // namespace

void Algo::checkOutputsWritable() const {
    for (const std::string& path : outputs) checkOutputWritable(path);
}

void Algo::checkOutputWritable(const std::string& path) const {
    // Standard output, remote objects and device or pipe nodes (/dev/null, a named pipe) are
    // written in place, never through a file beside them: their writers report their own errors.
    if (path.empty() || path == "-" || path.find("://") != std::string::npos || isDeviceOrPipe(path)) return;
    const std::string why = unwritableReason(path);
    if (!why.empty())
        throw std::invalid_argument(err_fmt("%s: cannot write %s: %s", name.c_str(), path.c_str(), why.c_str()));
}

void Algo::declareOutput(const std::string& path, OutputKind kind) {
    outputs.push_back(path);
    outputKinds.emplace_back(path, kind);
}

void Algo::checkOutputKinds() const {
    for (const auto& [path, kind] : outputKinds) {
        for (const NamedFormat& f : kNamedFormats) {
            if (!hasSuffix(path, f.suffix)) continue;
            if (!fits(kind, f.suffix))
                throw std::invalid_argument(name + ": output file " + path + " is named like " + f.format + ", but " +
                                            name + " writes " + kindName(kind) + " there; give it " +
                                            expectedNames(kind));
            break;
        }
    }
}

void Algo::destroyEngine(Engine* engine) {
    delete engine;
}

namespace {

// Algo::tempfile; a failure to create the file beside the output names `shown`.
std::string makeTempfile(const std::string& dir, const std::string& file, int slen, const std::string& shown) {
    const size_t slash = file.rfind('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    if (slen < 0 || static_cast<size_t>(slen) >= base.size())
        throw std::invalid_argument("Output file name " + file + " has no name before its suffix");
    // Without a temporary directory the part goes beside the output. It is still made a new
    // unique file: a fixed name there could be a user's file that the part would overwrite and
    // the merge would later delete.
    // A name without a directory keeps the caller's relative form.
    std::string name;
    if (!dir.empty()) name = dir;
    else if (slash != std::string::npos) name = file.substr(0, slash);  // empty for an output directly under "/"
    if (!dir.empty() || slash != std::string::npos)
        if (name.empty() || name.back() != '/') name += '/';
    const size_t stem = base.size() - static_cast<size_t>(slen);
    // Created and registered in one step, so that a run ending meanwhile never leaves it behind.
    // In the run's temporary directory the unique name itself says where the failure was.
    return createUniqueFile(name + base.substr(0, stem) + "_", base.substr(stem), dir.empty() ? shown : "");
}

}  // namespace

std::string Algo::tempfile(const std::string& dir, const std::string& file, int slen) {
    return makeTempfile(dir, file, slen, file);
}

void Algo::Engine::start() {
    wantedStart = context->shard.start;
    wantedEnd = context->shard.end;
}

std::string Algo::Engine::tempfile(const std::string& file, int slen) const {
    if (slen < 0 || static_cast<size_t>(slen) >= file.size())
        throw std::invalid_argument("Output file name " + file + " has no name before its suffix");
    const size_t stem = file.size() - static_cast<size_t>(slen);
    std::string name = file.substr(0, stem) + "_" + std::to_string(context->shard.shardNumber) +
                       file.substr(stem);
    const std::string& dir = algo && algo->context ? algo->context->tempdir : context->tempdir;
    return makeTempfile(dir, name, slen, file);
}
