/*
 * Builds the read model a PairHMM holds and turns engine names into engine objects. The
 * constructor overload fixes the model, while engines belong to the thread, so PairHMM objects
 * used on one thread share them. initEngines must succeed on a thread before threadEngine gives
 * anything but null there.
 */
#include "algo/vcall/pairhmm_factory.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/vcall/pairhmm_engine.h"
#include "algo/vcall/pairhmm_model.h"
#include "algo/vcall/pairhmm_simd.h"
#include "base/err_fmt.h"

namespace {
// Each thread that scores reads keeps its own engines for its whole life.
thread_local std::unique_ptr<PairHMM::Engine> tlPrimary;
// Double-precision counterpart of a float primary; null when the primary is itself double.
thread_local std::unique_ptr<PairHMM::Engine> tlTwin;
}  // namespace

PairHMM::PairHMM(int indelGOP, int indelGCP) : model(std::make_unique<IndelModel>(indelGOP, indelGCP)) {}
PairHMM::PairHMM(int pcrModel) : model(std::make_unique<HaploModel>(pcrModel)) {}
// The unnamed tag only selects this overload: two ints alone mean the indel constructor.
PairHMM::PairHMM(int pcrModel, int normalSample, TumorNormal)
    : model(std::make_unique<TumorNormalModel>(pcrModel, normalSample)) {}

// Matches the whole name, case included; null or an unlisted name gives nullptr.
std::unique_ptr<PairHMM::Engine> PairHMM::createEngine(const char* name) {
    if (!name) return nullptr;
    const std::string n = name;
    if (n == "drh") return std::make_unique<EngineRH<double>>();
    if (n == "frh") return std::make_unique<EngineRH<float>>();
    if (n == "dhr") return std::make_unique<EngineHR<double>>();
    if (n == "fhr") return std::make_unique<EngineHR<float>>();
    if (n == "drhsse") return std::make_unique<EngineRHSSE<double>>();
    if (n == "frhsse") return std::make_unique<EngineRHSSE<float>>();
    if (n == "dhrsse") return std::make_unique<EngineHRSSE<double>>();
    if (n == "fhrsse") return std::make_unique<EngineHRSSE<float>>();
    if (n == "drhavx") return std::make_unique<EngineRHAVX<double>>();
    if (n == "frhavx") return std::make_unique<EngineRHAVX<float>>();
    if (n == "dhravx") return std::make_unique<EngineHRAVX<double>>();
    if (n == "fhravx") return std::make_unique<EngineHRAVX<float>>();
    return nullptr;
}

void PairHMM::initEngines() {
    // Once a thread has its engines, later changes to phmm don't affect it.
    if (tlPrimary) return;
    std::string name;
    if (const char* env = std::getenv("phmm"))
        name = env;
    else
        name = PairHMMCpu::detect().defaultEngine();
    std::unique_ptr<Engine> primary = createEngine(name.c_str());
    if (!primary)
        throw std::runtime_error(err_fmt("PairHMM: unknown engine \"%s\" in the environment variable phmm; "
                                         "expected one of drh, frh, dhr, fhr, each optionally followed by sse or avx\n",
                                         name.c_str()));
    std::unique_ptr<Engine> twin;
    // Only the first letter encodes the precision, so frhavx gets the twin drhavx.
    if (name[0] != 'd') {
        name[0] = 'd';
        twin = createEngine(name.c_str());
    }
    // Stored only after both are built: a throw above leaves tlPrimary empty, so the next call
    // tries again.
    tlPrimary = std::move(primary);
    tlTwin = std::move(twin);
}

// The thread keeps ownership, so the pointer must not be deleted or outlive it.
PairHMM::Engine* PairHMM::threadEngine() { return tlPrimary.get(); }
PairHMM::Engine* PairHMM::threadTwin() { return tlTwin.get(); }
