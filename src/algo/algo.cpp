#include "algo/algo.h"

#include <cstdio>
#include <stdexcept>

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

void Algo::destroyEngine(Engine* engine) {
    delete engine;
}

std::string Algo::tempfile(const std::string& dir, const std::string& file, int slen) {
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
    return createUniqueFile(name + base.substr(0, stem) + "_", base.substr(stem));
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
    return Algo::tempfile(dir, name, slen);
}
