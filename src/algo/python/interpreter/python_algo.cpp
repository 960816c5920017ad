#include "algo/python/interpreter/python_algo.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/python/interpreter/builtin_module.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/reference/locus.h"

using morvatel_python::ContextObject;

namespace {

// Builds the Python algos for the registration in the driver (python_plugin.cpp) and owns the
// embedded interpreter: started by the first Python algo of the process (help runs too),
// finalised at exit.
class PythonAlgoBuilder : public AlgoBuilder {
public:
    ~PythonAlgoBuilder() override {
        // A run that ends with algos still alive (set-up refused a later algo) leaves their
        // sub-interpreters; finalising then would abort the process, and it is exiting anyway.
        if (mainThreadState && liveAlgos == 0) {
            PyEval_RestoreThread(mainThreadState);
            Py_FinalizeEx();
        }
    }

    std::unique_ptr<Algo> create(AlgoContext* ctx, int argc, char** argv) override {
        startInterpreter();
        return std::make_unique<PythonAlgo>(ctx, argc, argv);
    }

    void startInterpreter() {
        if (mainThreadState) return;
        shareInterpreterSymbols();
        morvatel_python::registerBuiltinModule();
        // The process keeps its locale and its signal handling; text is UTF-8 whatever the
        // environment says.
        PyPreConfig pre;
        PyPreConfig_InitPythonConfig(&pre);
        pre.configure_locale = 0;
        pre.utf8_mode = 1;
        PyStatus status = Py_PreInitialize(&pre);
        if (PyStatus_Exception(status)) throw std::runtime_error("Python: cannot start the Python interpreter");
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        config.install_signal_handlers = 0;
        config.parse_argv = 0;
        config.configure_c_stdio = 0;
        status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) throw std::runtime_error("Python: cannot start the Python interpreter");
        // The main thread keeps no lock: every later entry restores its own thread state.
        mainThreadState = PyEval_SaveThread();
    }

    PyThreadState* mainThreadState = nullptr;
    int liveAlgos = 0;  // algos whose sub-interpreter exists; only touched on the main thread

private:
    // This module, and with it libpython, is loaded into a scope of its own; the extension modules
    // a script imports (numpy's and the standard library's own) find the interpreter's symbols only
    // in the process-wide scope, so libpython is moved there before the interpreter starts.
    static void shareInterpreterSymbols() {
        Dl_info info;
        if (!::dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) || !info.dli_fname)
            throw std::runtime_error("Python: cannot find the Python library");
        if (!::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL))
            throw std::runtime_error(std::string("Python: cannot share the Python library's symbols: ") + ::dlerror());
    }
};

PythonAlgoBuilder gPythonAlgo;

// Holds the interpreter lock with a thread state of the caller's own for the life of the object.
class Entered {
public:
    explicit Entered(PyThreadState* state) { PyEval_RestoreThread(state); }
    ~Entered() { PyEval_SaveThread(); }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
};

// The traceback text of an exception, as the interpreter would print it; "" when it cannot be made.
std::string tracebackText(PyObject* type, PyObject* value, PyObject* tb) {
    std::string text;
    PyObject* module = PyImport_ImportModule("traceback");
    PyObject* lines = module ? PyObject_CallMethod(module, "format_exception", "OOO", type, value ? value : Py_None,
                                                   tb ? tb : Py_None)
                             : nullptr;
    PyObject* empty = lines ? PyUnicode_FromString("") : nullptr;
    PyObject* joined = empty ? PyUnicode_Join(empty, lines) : nullptr;
    Py_ssize_t n = 0;
    const char* utf8 = joined ? PyUnicode_AsUTF8AndSize(joined, &n) : nullptr;
    if (utf8) text.assign(utf8, (size_t)n);
    Py_XDECREF(joined);
    Py_XDECREF(empty);
    Py_XDECREF(lines);
    Py_XDECREF(module);
    PyErr_Clear();
    return text;
}

// Prints the pending Python error; a SystemExit is only cleared (printing it would end the
// process). The traceback goes out in one write while the interpreter lock is held: the
// interpreter's own printer lets go of the lock between its writes, and two workers failing at
// once interleaved their lines.
void reportError() {
    if (!PyErr_Occurred()) return;
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Clear();
        return;
    }
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    const std::string text = tracebackText(type, value, tb);
    if (text.empty()) {
        PyErr_Restore(type, value, tb);
        PyErr_Print();
        return;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The result of a script call, or, when the call failed, its error printed and the run ended.
PyObject* checked(PyObject* result, const std::string& algo) {
    if (result) return result;
    reportError();
    throw std::runtime_error(algo + ": python execution error");
}

// Calls obj.method(args...) (Py_BuildValue format, null for none) under the named timer, which
// stops also when the call fails.
template <typename... A>
PyObject* timedCall(const char* timer, PyObject* obj, const char* method, const char* format, A... args) {
    ScopedTimer t(getTimer(timer));
    return PyObject_CallMethod(obj, method, format, args...);
}

void flushStream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) return;
    PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
}

}  // namespace

AlgoBuilder* morvatelPythonAlgoBuilder() { return &gPythonAlgo; }

PythonAlgo::PythonAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // No options of its own; its usage has always shown the (empty) options heading.
    OptionSet none;
    none.optionsHeadingWhenEmpty();
    gPythonAlgo.startInterpreter();
    if (helpMode()) {
        none.printAlgoUsage(stderr, name,
                            "  driver -r reference.fasta [driver_options] \\\n"
                            "         --algo %s script.py [class [args]]\n");
        return;
    }
    const int rest = none.parseAll(name, argc, argv);
    if (rest >= argc) throw std::invalid_argument(name + ": missing script file");
    scriptPath = argv[rest];
    inputs.push_back(scriptPath);
    std::vector<std::string> extra;
    if (argc - rest >= 2) {
        className = argv[rest + 1];
        for (int i = rest + 2; i < argc; ++i) extra.emplace_back(argv[i]);
    }

    PyThreadState* mainState = gPythonAlgo.mainThreadState;
    PyEval_RestoreThread(mainState);
    interpreterState = Py_NewInterpreter();
    bool loaded = false;
    if (interpreterState) {
        ++gPythonAlgo.liveAlgos;
        loaded = morvatel_python::initBuiltinModule();
        if (!loaded) reportError();
        else loaded = loadScript(extra);
    }
    PyThreadState_Swap(mainState);
    PyEval_SaveThread();
    if (!interpreterState) throw std::runtime_error(name + ": cannot create a Python interpreter");
    if (!loaded) {
        endInterpreter();
        throw std::runtime_error(name + ": Error loading script file");
    }
}

PythonAlgo::~PythonAlgo() { endInterpreter(); }

void PythonAlgo::endInterpreter() {
    if (!interpreterState) return;
    PyThreadState* mainState = gPythonAlgo.mainThreadState;
    PyEval_RestoreThread(mainState);
    PyThreadState_Swap(interpreterState);
    Py_CLEAR(scriptObject);
    Py_CLEAR(contextObject);
    // What the script printed reaches its files even when it never flushed.
    flushStream("stdout");
    flushStream("stderr");
    Py_EndInterpreter(interpreterState);
    interpreterState = nullptr;
    --gPythonAlgo.liveAlgos;
    PyThreadState_Swap(mainState);
    PyEval_SaveThread();
}

bool PythonAlgo::loadScript(const std::vector<std::string>& args) {
    FILE* file = std::fopen(scriptPath.c_str(), "r");
    if (!file) {
        std::fprintf(stderr, "%s: Failed to open script file %s, %s\n", name.c_str(), scriptPath.c_str(),
                     std::strerror(errno));
        return false;
    }
    PyObject* mainModule = PyImport_AddModule("__main__");  // borrowed
    if (!mainModule) {
        std::fclose(file);
        reportError();
        return false;
    }
    PyObject* globals = PyModule_GetDict(mainModule);  // borrowed
    PyObject* fileName = PyUnicode_DecodeFSDefault(scriptPath.c_str());
    if (!fileName || PyDict_SetItemString(globals, "__file__", fileName) != 0) {
        Py_XDECREF(fileName);
        std::fclose(file);
        reportError();
        return false;
    }
    Py_DECREF(fileName);
    // Runs as the main program, but a SystemExit raised here is a failed load, not the end of
    // the process: reportError clears it instead of letting the interpreter exit.
    PyObject* ran = PyRun_FileExFlags(file, scriptPath.c_str(), Py_file_input, globals, globals, 1, nullptr);
    if (!ran) {
        reportError();
        return false;
    }
    Py_DECREF(ran);

    PyObject* cls = PyObject_GetAttrString(mainModule, className.c_str());
    if (!cls) {
        reportError();
        return false;
    }
    if (!PyCallable_Check(cls)) {
        Py_DECREF(cls);
        std::fprintf(stderr, "%s: %s is not callable\n", name.c_str(), className.c_str());
        return false;
    }
    contextObject = ContextObject::create(nullptr, context);
    PyObject* argTuple = contextObject ? PyTuple_New((Py_ssize_t)args.size() + 1) : nullptr;
    if (!argTuple) {
        Py_DECREF(cls);
        reportError();
        return false;
    }
    Py_INCREF(contextObject);
    PyTuple_SET_ITEM(argTuple, 0, reinterpret_cast<PyObject*>(contextObject));
    for (size_t i = 0; i < args.size(); ++i) {
        PyObject* word = PyUnicode_DecodeFSDefault(args[i].c_str());
        if (!word) {
            Py_DECREF(argTuple);
            Py_DECREF(cls);
            reportError();
            return false;
        }
        PyTuple_SET_ITEM(argTuple, (Py_ssize_t)i + 1, word);
    }
    scriptObject = PyObject_CallObject(cls, argTuple);
    Py_DECREF(argTuple);
    Py_DECREF(cls);
    if (!scriptObject) {
        reportError();
        return false;
    }
    const uint32_t traversal = (1u << MODE_TRAVERSAL) | (1u << MODE_SHARDED);
    if (PyObject_HasAttrString(scriptObject, "engine")) modes |= traversal;
    else modes &= ~traversal;
    if (PyObject_HasAttrString(scriptObject, "run")) modes |= 1u << MODE_NON_TRAVERSAL;
    else modes &= ~(1u << MODE_NON_TRAVERSAL);
    return true;
}

void PythonAlgo::open() {
    const int mode = context->mode;
    if (!supportsMode(mode)) {
        char text[256];
        if (mode < 0 || mode > MODE_NON_TRAVERSAL)
            std::snprintf(text, sizeof text, "%s unknown mode %d", className.c_str(), mode);
        else
            std::snprintf(text, sizeof text, "%s does not support %s mode, %s.%s() method is not defined",
                          className.c_str(), runModeName(mode), className.c_str(),
                          mode == MODE_NON_TRAVERSAL ? "run" : "engine");
        throw std::runtime_error(text);
    }
    Algo::open();
    Entered entered(interpreterState);
    Py_DECREF(checked(timedCall("algo.open", scriptObject, "open", nullptr), name));
}

void PythonAlgo::close() {
    Entered entered(interpreterState);
    if (context->mode == MODE_NON_TRAVERSAL) Py_DECREF(checked(timedCall("algo.run", scriptObject, "run", nullptr), name));
    Py_DECREF(checked(timedCall("algo.close", scriptObject, "close", nullptr), name));
}

void PythonAlgo::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (!result) return;
    Entered entered(interpreterState);
    // "O" hands a tuple over as the argument list: a stop that returns a pair calls
    // accumulate(a, b).
    PyObject* r = timedCall("algo.accumulate", scriptObject, "accumulate", "O",
                            static_cast<Result*>(result.get())->value);
    result.reset();  // its value goes while the lock is held
    Py_DECREF(checked(r, name));
}

std::unique_ptr<Algo::Engine> PythonAlgo::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

PythonAlgo::Engine::Engine(AlgoContext* ctx, PythonAlgo* owner) : Algo::Engine(ctx, owner) {
    threadState = PyThreadState_New(PyThreadState_GetInterpreter(owner->interpreterState));
    if (!threadState) throw std::runtime_error(owner->name + ": python execution error");
    PyEval_RestoreThread(threadState);
    contextCopy = ContextObject::create(owner->contextObject, ctx);
    if (contextCopy)
        engineObject = PyObject_CallMethod(owner->scriptObject, "engine", "O", reinterpret_cast<PyObject*>(contextCopy));
    if (!engineObject) reportError();
    PyEval_SaveThread();
    if (!engineObject) {
        release();  // the thread state must go with the failed engine
        throw std::runtime_error(owner->name + ": python execution error");
    }
}

PythonAlgo::Engine::~Engine() { release(); }

void PythonAlgo::Engine::release() {
    if (!threadState) return;
    PyEval_RestoreThread(threadState);
    Py_CLEAR(engineObject);
    Py_CLEAR(contextCopy);
    PyThreadState_Clear(threadState);
    PyThreadState_DeleteCurrent();
    threadState = nullptr;
}

void PythonAlgo::Engine::start() {
    Algo::Engine::start();
    Entered entered(threadState);
    PyObject* r = timedCall("engine.start", engineObject, "start", nullptr);
    // Reads handed out before the walker moves its read source are never used again.
    contextCopy->releaseBatches();
    Py_DECREF(checked(r, algo->name));
    const Shard& shard = context->shard;
    const uint64_t before = contextCopy->extensionBefore, after = contextCopy->extensionAfter;
    wantedStart = before < shard.start ? shard.start - (Locus)before : 0;
    const uint64_t contigEnd = context->contig ? context->contig->length : shard.end;
    wantedEnd = (Locus)std::min<uint64_t>(contigEnd, (uint64_t)shard.end + after);
    contextCopy->advancePosition = wantedStart;
}

void PythonAlgo::Engine::step(Locus from, Locus to) {
    Entered entered(threadState);
    contextCopy->advancePosition = to;
    PyObject* r = timedCall("engine.step", engineObject, "step", "kk", (unsigned long)from, (unsigned long)to);
    // The script may hold reads back by advancing to an earlier position.
    wantedStart = contextCopy->advancePosition;
    contextCopy->releaseBatches();
    Py_DECREF(checked(r, algo->name));
}

std::unique_ptr<Algo::Result> PythonAlgo::Engine::stop() {
    Entered entered(threadState);
    PyObject* r = timedCall("engine.stop", engineObject, "stop", nullptr);
    // The shard's reads go with the shard: a Read in the result must not reach the merge thread
    // while this worker's read source moves on.
    contextCopy->releaseBatches();
    checked(r, algo->name);
    return std::make_unique<Result>(r, PyThreadState_GetInterpreter(threadState));
}

PythonAlgo::Result::~Result() {
    if (!value) return;
    PyThreadState* current = _PyThreadState_UncheckedGet();
    if (current && PyThreadState_GetInterpreter(current) == interpreter) {
        Py_DECREF(value);
        return;
    }
    // Dropped outside accumulate: a short-lived thread state of our own in the value's
    // interpreter.
    PyThreadState* state = PyThreadState_New(interpreter);
    if (!state) return;
    if (current) {
        PyThreadState_Swap(state);
        Py_DECREF(value);
        PyThreadState_Clear(state);
        PyThreadState_Swap(current);
        PyThreadState_Delete(state);
    } else {
        PyEval_RestoreThread(state);
        Py_DECREF(value);
        PyThreadState_Clear(state);
        PyThreadState_DeleteCurrent();
    }
}
