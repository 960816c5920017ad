#include "driver/driver.h"

#include <malloc.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <future>
#include <system_error>
#include <strings.h>

#include "algo/qcal/qual_transform.h"
#include "base/coop/thread_coop.h"
#include "base/temp_files.h"
#include "base/crash.h"
#include "base/stop_signals.h"
#include "base/sysinfo.h"
#include "driver/walker.h"
#include "driver/alloc_failure.h"
#include "base/err_fmt.h"
#include "base/timer.h"
#include "driver/help.h"
#include "morvatel_version.h"

namespace {

const OptionSpec kDriverOptions[] = {
    {"reference", required_argument, 'r', "Reference file (FASTA)"},
    {"input", required_argument, 'i', "Read sequence input file (BAM/CRAM)"},
    {"base_tune", required_argument, 'q', "Base quality calibration table"},
    {"thread_count", required_argument, 't', "Number of threads"},
    {"interval", required_argument, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", required_argument, 0, "Amount to pad all intervals"},
    {"skip_no_coor", no_argument, 0, "Skip unmapped reads"},
    {"passthru", no_argument, 0, nullptr},
    {"scheduler_capacity", required_argument, 0, nullptr},
    {"traverse_group_ref_len", required_argument, 0, nullptr},
    {"traverse_group_chr_num", required_argument, 0, nullptr},
    {"inter_traverse_group_steal_policy", required_argument, 0, nullptr},
    {"intra_traverse_group_steal_policy", required_argument, 0, nullptr},
    {"scheduler_memory_capacity", required_argument, 0, nullptr},
    {"shard", required_argument, 0, nullptr},
    {"traverse_param", required_argument, 0, nullptr},
    {"temp_dir", required_argument, 0, "Directory for temporary files"},
    {"progress", required_argument, 0, nullptr},
    {"cram_read_options", required_argument, 0, "CRAM read options"},
    {"version", no_argument, 0, "Display version string"},
    {"help", no_argument, 'h', "Display help information"},
    {"query_error_format", no_argument, 0, nullptr},
    {"read_filter", required_argument, 0, "Read filter name and params"},
    {"replace_rg", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

constexpr int kModeUnset = -1;

// Most threads a run may ask for. Far more than any machine has cores; far fewer than the
// process and memory limits that make thread creation fail half-way through the start.
constexpr long long kMaxThreads = 1024;

// A normal exit with the given status (stdio flushed, static destructors run).
[[noreturn]] void exitWith(int status) {
    std::exit(status);
}

// Ends the process at once with status 255: a failure inside a task, or while the options are
// read. Static destructors must not run while other threads may still use what they destroy.
[[noreturn]] void failFast(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stdout);
    exitAfterFailure(-1);
}

// A numeric option value read whole and range-checked: "3x", "10abc" or a value out of
// [min, max] ends the run with status 1 instead of being read as some other number.
int optionInt(const OptionSpec& spec, const char* text, long long min, long long max) {
    long long v = 0;
    if (!parseWholeInt(text, min, max, &v)) {
        std::fprintf(stderr, "Invalid --%s %s: a whole number from %lld to %lld expected\n", spec.name, text, min,
                     max);
        exitWith(1);
    }
    return static_cast<int>(v);
}

// "8g", "8G", "8GB": 8 GiB; "512m", "64k"; no letter: bytes. Anything else, a negative size or
// one that overflows is refused.
bool parseMemorySize(const char* text, int64_t* out) {
    std::string digits(text);
    long long unit = 1;
    if (digits.size() > 1 && (digits.back() == 'b' || digits.back() == 'B') &&
        std::strchr("kKmMgG", digits[digits.size() - 2]))
        digits.pop_back();
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'k': case 'K': unit = 1024LL; break;
        case 'm': case 'M': unit = 1048576LL; break;
        case 'g': case 'G': unit = 1073741824LL; break;
        default: break;
        }
        if (unit != 1) digits.pop_back();
    }
    long long v = 0;
    if (!parseWholeInt(digits.c_str(), 0, INT64_MAX / unit, &v)) return false;
    *out = v * unit;
    return true;
}

// "<shard size>/<window>" or "<shard size>" alone (the window keeps its default), both whole
// positive 32-bit numbers.
bool parseTraverseParam(const char* text, uint32_t* shardSize, uint32_t* window) {
    const char* slash = std::strchr(text, '/');
    long long a = 0, b = 0;
    if (!slash) {
        if (!parseWholeInt(text, 1, UINT32_MAX, &a)) return false;
        *shardSize = static_cast<uint32_t>(a);
        return true;
    }
    if (!parseWholeInt(std::string(text, slash).c_str(), 1, UINT32_MAX, &a) ||
        !parseWholeInt(slash + 1, 1, UINT32_MAX, &b))
        return false;
    *shardSize = static_cast<uint32_t>(a);
    *window = static_cast<uint32_t>(b);
    return true;
}

void runAlgoOpen(Algo* algo) {
    try {
        onBehalfOf(algo->name, "opening its outputs", [&] { algo->open(); });
    } catch (const std::exception& e) {
        failFast(e.what());
    }
}

void runAlgoClose(Algo* algo) {
    try {
        onBehalfOf(algo->name, "finishing its outputs", [&] { algo->close(); });
    } catch (const std::exception& e) {
        failFast(e.what());
    }
}

// Acts on one parsed driver option. Returns false for an unknown option or a missing argument.
bool applyOption(DriverRun& run, const OptionSpec& spec, const char* arg, int* mode) {
    DriverOptions& o = run.opts;
    const std::string name = spec.name;
    if (name == "reference") {
        o.reference = arg;
    } else if (name == "input") {
        o.inputs.emplace_back(arg);
    } else if (name == "base_tune") {
        addBaseTuneOption(run, arg);
    } else if (name == "thread_count") {
        long long t = 0;
        if (!parseWholeInt(arg, 1, INT_MAX, &t)) {
            std::fprintf(stderr, "Invalid thread count %s\n", arg);
            exitWith(1);
        }
        if (t > kMaxThreads) {
            std::fprintf(stderr, "Invalid thread count %s: at most %lld threads\n", arg, kMaxThreads);
            exitWith(1);
        }
        o.threads = static_cast<int>(t);
    } else if (name == "interval") {
        addIntervalOption(run, arg);
    } else if (name == "interval_padding") {
        o.intervalPadding = optionInt(spec, arg, 0, INT_MAX);
    } else if (name == "skip_no_coor") {
        o.skipUnmapped = 1;
    } else if (name == "passthru") {
        *mode = MODE_NON_TRAVERSAL;
    } else if (name == "scheduler_capacity") {
        o.schedulerCapacity = optionInt(spec, arg, 1, INT_MAX);
    } else if (name == "traverse_group_ref_len") {
        o.groupRefLen = optionInt(spec, arg, INT_MIN, INT_MAX);
    } else if (name == "traverse_group_chr_num") {
        o.groupChrNum = optionInt(spec, arg, INT_MIN, INT_MAX);
    } else if (name == "inter_traverse_group_steal_policy") {
        if (!strcasecmp(arg, "least")) o.interPolicy = 0;
        else if (!strcasecmp(arg, "most")) o.interPolicy = 1;
        else if (!strcasecmp(arg, "random")) o.interPolicy = 2;
        else {
            std::fprintf(stderr, "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n", arg);
            exitWith(1);
        }
    } else if (name == "intra_traverse_group_steal_policy") {
        if (!strcasecmp(arg, "first")) o.intraPolicy = 0;
        else if (!strcasecmp(arg, "last")) o.intraPolicy = 1;
        else if (!strcasecmp(arg, "random")) o.intraPolicy = 2;
        else {
            std::fprintf(stderr, "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n", arg);
            exitWith(1);
        }
    } else if (name == "scheduler_memory_capacity") {
        if (!parseMemorySize(arg, &o.schedulerMemoryCapacity)) {
            std::fprintf(stderr, "Invalid %s %s\n", spec.name, arg);
            exitWith(1);
        }
    } else if (name == "shard") {
        addShardOption(run, arg);
    } else if (name == "traverse_param") {
        // A zero shard or window size would make the walkers loop forever on empty steps.
        if (!parseTraverseParam(arg, &o.shardSize, &o.window)) {
            std::fprintf(stderr, "Invalid --traverse_param %s\n", arg);
            exitWith(1);
        }
    } else if (name == "temp_dir") {
        o.tempdir = arg;
    } else if (name == "progress") {
        o.progress = optionInt(spec, arg, INT_MIN, INT_MAX);
    } else if (name == "cram_read_options") {
        parseKeyValues(arg, ",", "=", o.cramReadOptions);
    } else if (name == "version") {
        std::printf("%s\n", MORVATEL_VERSION);
        exitWith(0);
    } else if (name == "help") {
        *mode = MODE_HELP;
    } else if (name == "query_error_format") {
        dumpErrorFormats(stderr);
        exitWith(0);
    } else if (name == "read_filter") {
        addReadFilterOption(run, arg);
    } else if (name == "replace_rg") {
        addReplaceRgOption(run, arg);
    } else {
        return false;
    }
    return true;
}

// Parses the driver options (argv[1..driverArgc)), applies the mode rules and answers help
// requests. Returns only when a run is to be made.
void parseOptionsAndMode(DriverRun& run, OptionSet& options, int argc, char** argv) {
    DriverOptions& o = run.opts;
    const int driverArgc = run.segments.empty() ? argc : run.segments.front().begin;
    if (const char* tmp = std::getenv("MORVATEL_TMPDIR")) o.tempdir = tmp;
    o.cmdline = joinCommandLine(driverArgc, argv);

    int mode = kModeUnset;
    int longindex = -1;
    for (;;) {
        longindex = -1;
        const int c = options.parse(driverArgc, argv, &longindex);
        if (c == -1) break;
        const OptionSpec* spec = nullptr;
        if (c == 0 && longindex >= 0) {
            spec = &options.spec(longindex);
        } else if (c != '?') {
            for (const OptionSpec& s : options.specs())
                if (s.short_name == c) spec = &s;
        }
        if (!spec || !applyOption(run, *spec, optarg, &mode)) {
            std::fprintf(stderr, "Unknown option\n");
            printDriverUsage(argv[0], options);
            exitWith(1);
        }
    }

    if (driverArgc > optind) {
        if (mode == MODE_HELP) {
            HelpTopicFn fn = findHelpTopic(argv[optind]);
            if (!fn) {
                std::fprintf(stderr, "Unknown --help %s\n", argv[optind]);
                printHelpTopics();
                exitWith(1);
            }
            fn(driverArgc - optind, argv + optind);
            exitWith(0);
        }
        std::fprintf(stderr, "driver: extra argument \"%s\"\n", argv[optind]);
        exitWith(1);
    }

    if (mode == kModeUnset) {
        if (o.inputs.empty() && o.reference.empty()) mode = MODE_NON_TRAVERSAL;
        else mode = o.shardArgs.empty() ? MODE_TRAVERSAL : MODE_SHARDED;
    }
    for (const std::string& in : o.inputs) {
        if (in == "-") {
            std::fprintf(stderr, "driver: Don't support \"-\" as input file name\n");
            exitWith(1);
        }
    }
    if (!o.shardArgs.empty() && mode != MODE_SHARDED) {
        std::fprintf(stderr, "Non-sharded mode with --shard options\n");
        exitWith(1);
    }
    o.mode = mode;
    if (o.threads < 0) o.threads = mode == MODE_NON_TRAVERSAL ? 1 : get_nprocs();
    if (o.groupRefLen < 1) o.groupRefLen = 1;
    finishIntervalOptions(run);
    if (!o.tempdir.empty()) o.tempdir += "/job" + std::to_string(getpid());

    if (mode == MODE_HELP) {
        if (run.segments.empty()) {
            printDriverUsage(argv[0], options);
            exitWith(0);
        }
        bool first = true;
        for (const AlgoSegment& seg : run.segments) {
            if (!first) std::fputc('\n', stderr);
            first = false;
            if (seg.end - seg.begin < 2) {
                std::fprintf(stderr, "Missing algo name\n");
                continue;
            }
            optind = 1;
            AlgoBuilder* builder = findAlgoBuilder(argv[seg.begin + 1]);
            if (!builder) {
                std::fprintf(stderr, "Unknown algo %s\n", argv[seg.begin + 1]);
                continue;
            }
            AlgoContext help;
            help.mode = MODE_HELP;
            try {
                builder->create(&help, seg.end - seg.begin - 1, argv + seg.begin + 1);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                exitWith(1);
            }
        }
        exitWith(0);
    }
    if (run.segments.empty()) {
        std::fprintf(stderr, "Please specify at least one algo.\n");
        printDriverUsage(argv[0], options);
        exitWith(1);
    }
}

// One key per file: device and inode for a file that exists (so that links and other spellings
// of the path meet), else the absolute path with its existing directories resolved.
std::string fileKey(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return "inode " + std::to_string((unsigned long long)st.st_dev) + ":" + std::to_string((unsigned long long)st.st_ino);
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return "path " + (ec ? path : p.string());
}

// The files a run reads: the inputs with every index name they may use, the reference with its
// index and dictionary, and the interval files; each with what it is, for the message.
std::vector<std::pair<std::string, std::string>> filesRead(const DriverOptions& o) {
    std::vector<std::pair<std::string, std::string>> files;
    auto withoutSuffix = [](const std::string& path, const char* suffix) {
        const size_t n = std::strlen(suffix);
        return path.size() > n && path.compare(path.size() - n, n, suffix) == 0 ? path.substr(0, path.size() - n)
                                                                                : std::string();
    };
    for (const std::string& in : o.inputs) {
        files.emplace_back(in, "an input");
        for (const char* ext : {".bai", ".csi", ".crai"}) files.emplace_back(in + ext, "an index of an input");
        for (const char* suffix : {".bam", ".cram"}) {
            const std::string stem = withoutSuffix(in, suffix);
            if (!stem.empty()) files.emplace_back(stem + (suffix[1] == 'b' ? ".bai" : ".crai"), "an index of an input");
        }
    }
    if (!o.reference.empty()) {
        files.emplace_back(o.reference, "the reference");
        files.emplace_back(o.reference + ".fai", "the reference index");
        for (const char* suffix : {".fa", ".fasta", ".fna"}) {
            const std::string stem = withoutSuffix(o.reference, suffix);
            if (stem.empty()) continue;
            files.emplace_back(stem + ".fai", "the reference index");
            files.emplace_back(stem + ".dict", "the reference dictionary");
        }
    }
    for (const std::string& iv : o.intervalArgs)
        if (::access(iv.c_str(), F_OK) == 0) files.emplace_back(iv, "an interval file");
    for (const std::string& table : o.tableFiles) files.emplace_back(table, "a base quality recalibration table");
    return files;
}

// An output that names a file the run reads, or another output of the run, would destroy the
// input or leave whichever writer ends last: the run is refused before any output is opened.
// The names checked are then the only ones the run may publish.
void checkOutputNames(const DriverRun& run) {
    std::map<std::string, std::string> taken;  // file key -> what the file is
    for (const auto& [path, what] : filesRead(run.opts)) taken.emplace(fileKey(path), what + " (" + path + ")");
    for (const auto& algo : run.algos)
        for (const std::string& in : algo->inputs)
            taken.emplace(fileKey(in), "an input of " + algo->name + " (" + in + ")");
    for (const auto& algo : run.algos) {
        for (const std::string& out : algo->outputs) {
            const std::string key = fileKey(out);
            auto it = taken.find(key);
            if (it != taken.end()) {
                std::fprintf(stderr, "Output file %s of %s is also %s; choose another output name\n", out.c_str(),
                             algo->name.c_str(), it->second.c_str());
                exitWith(1);
            }
            taken.emplace(key, "an output of " + algo->name + " (" + out + ")");
        }
    }
    for (const auto& algo : run.algos) algo->checkOutputKinds();
    // An output that cannot be written would otherwise be found only when it is written, for
    // some outputs after the whole pass.
    for (const auto& algo : run.algos) algo->checkOutputsWritable();
    std::vector<std::string> declared;
    for (const auto& algo : run.algos) declared.insert(declared.end(), algo->outputs.begin(), algo->outputs.end());
    restrictPublishedFiles(declared);
    // An algo that closes well must not publish while another may still fail: a failed run would
    // then leave some new outputs in place of the user's files and others missing.
    holdPublishedFiles();
}

// Builds every algo from its segment and appends the "algo:" header line. Any failure exits 1.
void createAlgos(DriverRun& run, char** argv) {
    run.text << "algo:";
    for (const AlgoSegment& seg : run.segments) {
        if (seg.end - seg.begin < 2) {
            std::fprintf(stderr, "Missing algo name\n");
            exitWith(1);
        }
        optind = 1;
        const char* name = argv[seg.begin + 1];
        AlgoBuilder* builder = findAlgoBuilder(name);
        if (!builder) {
            std::fprintf(stderr, "Unknown algo %s\n", name);
            exitWith(1);
        }
        std::unique_ptr<Algo> algo = onBehalfOf(name, "setting up", [&] {
            return builder->create(&run.ctx, seg.end - seg.begin - 1, argv + seg.begin + 1);
        });
        if (!algo) exitWith(1);
        run.text << ' ' << name;
        run.algos.push_back(std::move(algo));
    }
    run.text << '\n';
}

void createTempDir(const std::string& dir) {
    if (dir.empty()) return;
    // Made and registered in one step: a stop signal in between would leave it behind.
    TempFiles::Hold hold;
    if (makeRunTempDir(dir)) {
        // A failed run ends without the done phase: the directory goes with the run's other
        // temporary files.
        TempFiles::addDirectory(dir);
        return;
    }
    const int err = errno;
    std::fprintf(stderr, "Failed to create temporary directory %s: %s\n", dir.c_str(), std::strerror(err));
    if (err == EEXIST)
        std::fprintf(stderr, "It already exists and does not belong to this run; remove it or choose another --temp_dir\n");
    exitWith(1);
}

// Waits for the futures in submission order; the main thread runs no pool tasks itself.
void waitInOrder(std::vector<std::future<void>>& futures) {
    for (auto& f : futures) f.get();
}

bool workersNeeded(const DriverRun& run) {
    return !(run.opts.mode == MODE_NON_TRAVERSAL && run.opts.threads < 2);
}

void initPhase(DriverRun& run) {
    static TimerStat* timer = getTimer("init");
    ScopedTimer scoped(timer);
    if (!workersNeeded(run)) {
        for (auto& t : run.opts.tables) runReadBasetuneInit(t.get(), nullptr);
        for (auto& algo : run.algos) runAlgoOpen(algo.get());
        return;
    }
    try {
        run.pool->start_workers(run.opts.threads);
    } catch (const std::system_error& e) {
        // The system refused another thread (process or memory limits): end with the files
        // removed rather than abort with the workers already started.
        failFast(err_fmt("Cannot start %d threads: %s; use a smaller --thread_count", run.opts.threads, e.what()));
    }
    std::vector<std::future<void>> futures;
    thread_coop* pool = run.pool.get();
    for (auto& t : run.opts.tables) {
        ReadBasetune* table = t.get();
        futures.push_back(run.pool->submit([table, pool] { runReadBasetuneInit(table, pool); }));
    }
    waitInOrder(futures);
    futures.clear();
    for (auto& algo : run.algos) {
        Algo* a = algo.get();
        futures.push_back(run.pool->submit([a] { runAlgoOpen(a); }));
    }
    waitInOrder(futures);
}

void donePhase(DriverRun& run) {
    static TimerStat* timer = getTimer("done");
    ScopedTimer scoped(timer);
    if (!workersNeeded(run)) {
        for (auto& algo : run.algos) runAlgoClose(algo.get());
        return;
    }
    std::vector<std::future<void>> futures;
    for (auto& algo : run.algos) {
        Algo* a = algo.get();
        futures.push_back(run.pool->submit([a] { runAlgoClose(a); }));
    }
    waitInOrder(futures);
    run.pool->shutdown();
}

void printJobInfo(const JobInfo& info) {
    std::string out;
    for (const auto& [key, values] : info) {
        out += key;
        out += ':';
        for (const std::string& v : values) {
            out += ' ';
            out += v;
        }
        out += '\n';
    }
    if (!out.empty()) std::fputs(out.c_str(), stderr);
}

}  // namespace

std::vector<AlgoSegment> findAlgoSegments(int argc, char** argv) {
    std::vector<AlgoSegment> segments;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--algo") != 0) continue;
        if (!segments.empty()) segments.back().end = i;
        segments.push_back({i, argc});
    }
    return segments;
}

std::string joinCommandLine(int argc, char** argv) {
    std::string s = argc > 0 ? argv[0] : "";
    for (int i = 1; i < argc; ++i) {
        s += ' ';
        s += argv[i];
    }
    return s;
}

const OptionSpec* driverOptionTable() {
    return kDriverOptions;
}

// Created exclusively and private (0700): a directory of that name that already exists was not
// made by this run (another user's, or a stale run's with a recycled process id), and parts
// written into it could be read, replaced or removed by someone else.
bool makeRunTempDir(const std::string& dir) {
    return ::mkdir(dir.c_str(), 0700) == 0;
}

DriverRun::DriverRun() = default;
DriverRun::~DriverRun() = default;

void runShardLoop(DriverRun& run) {
    std::vector<Algo*> algos;
    algos.reserve(run.algos.size());
    for (auto& a : run.algos) algos.push_back(a.get());
    executePhase(run.opts, algos, *run.pool, run.text);
}

int driverMain(int argc, char** argv) {
    installCrashHandlers();
    handleStopSignals();
    // Worker threads allocate from heaps of their own, which otherwise grow a page at a time by
    // changing the protection of reserved memory; every change takes the process's memory-map
    // lock, which the page faults of all threads also need. With this padding a thread's heap
    // starts (and stays, when trimmed) with 16 MiB usable, so changes become rare. Memory that is
    // never touched costs nothing.
    mallopt(M_TOP_PAD, 16 << 20);
    OptionSet options(kDriverOptions);
    if (argc < 2) {
        printDriverUsage(argv[0], options);
        return 0;
    }

    DriverRun run;
    try {
        run.fullCmdline = joinCommandLine(argc, argv);
        run.segments = findAlgoSegments(argc, argv);
        parseOptionsAndMode(run, options, argc, argv);
    } catch (const std::exception& e) {
        failFast(e.what());
    }
    DriverOptions& o = run.opts;

    std::fprintf(stderr, "cmdline: %s\n", run.fullCmdline.c_str());
    run.text << "sw version: " << MORVATEL_VERSION << '\n';
    // Load the deflate library and probe the processor before any worker thread starts.
    primeZlib();
    run.text << getSystemInfo();
    run.text << "threads: " << o.threads << " max " << get_nprocs() << '\n';
    if (const char* tag = std::getenv("MORVATEL_JOB_TAG")) run.text << "job tag: " << tag << '\n';

    run.pool = std::make_unique<thread_coop>(getTimer("idle"));
    run.ctx.mode = o.mode;
    run.ctx.cmdline = o.cmdline;
    run.ctx.tempdir = o.tempdir;
    run.ctx.pool = run.pool.get();
    // Before the algos are built: some create their temporary files there at construction.
    createTempDir(o.tempdir);

    try {
        setUpInputs(run);
        createAlgos(run, argv);
        checkOutputNames(run);
        writeReadCountLine(run);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Out of memory while setting up the inputs\n");
        exitWith(1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        exitWith(1);
    }

    const std::string header = run.text.str();
    std::fprintf(stderr, "%s", header.c_str());
    run.text.str("");

    try {
        initPhase(run);
        if (o.mode == MODE_TRAVERSAL || o.mode == MODE_SHARDED) runShardLoop(run);
        donePhase(run);
        publishHeldFiles();
    } catch (const std::bad_alloc&) {
        failFast("Out of memory while running the algos");
    } catch (const std::exception& e) {
        // Anything the phases let through (a thread that cannot start, a failed output) ends the
        // run with its message and its files removed, never with an abort.
        failFast(e.what());
    }

    int status = 0;
    for (auto& algo : run.algos) {
        algo->report(run.jobInfo);
        status = std::max(status, algo->exitStatus());
        algo.reset();
    }
    run.algos.clear();
    releaseInputs(run);
    // Empty now unless an algo left a file in it; then it is removed whole at exit.
    if (!o.tempdir.empty() && ::rmdir(o.tempdir.c_str()) == 0) TempFiles::releaseDirectory(o.tempdir);

    printJobInfo(run.jobInfo);
    printTimers(run.text);
    const std::string tail = run.text.str();
    std::fprintf(stderr, "%s", tail.c_str());
    return status;
}
