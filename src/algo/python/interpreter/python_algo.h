#pragma once
// The "Python" algo: a user's script class acting as an algo.
//
//   driver ... --algo Python script.py [class [args]]
//
// The script runs in a sub-interpreter of its own (so two Python algos have separate __main__
// namespaces); the class (default "Algo") is called with the algo's morvatel.Context and the
// extra words, and the algo life cycle turns into calls of its methods: open, engine(ctx) once per
// worker, the engine object's start/step(from, to)/stop per shard, accumulate(result) in genome
// order, run (non-traversal runs) and close. A class with an "engine" attribute supports the
// traversal modes, one with "run" the non-traversal mode.
//
// Locking: one interpreter lock serialises all script code. Every entry takes it by restoring the
// calling thread's own thread state (the algo's for open, close, run and accumulate; each
// engine's on its worker) and every exit saves it again; no lock is held between calls.
//
// This code and libpython make up the module morvatel_python.so, loaded by the registration in the
// driver (python_plugin.cpp) when the first Python algo is built: no other run maps libpython.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"

namespace morvatel_python {
struct ContextObject;
}

class PythonAlgo : public Algo {
public:
    class Engine;
    class Result;

    PythonAlgo(AlgoContext* ctx, int argc, char** argv);
    ~PythonAlgo() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

private:
    // Loads the script into the current (sub-)interpreter and makes the script object; false
    // after printing why.
    bool loadScript(const std::vector<std::string>& args);
    // Ends the sub-interpreter and drops what lives in it; the main thread state is current.
    void endInterpreter();

    PyThreadState* interpreterState = nullptr;
    PyObject* scriptObject = nullptr;
    morvatel_python::ContextObject* contextObject = nullptr;
    std::string scriptPath;
    std::string className = "Algo";
};

class PythonAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, PythonAlgo* algo);
    ~Engine() override;

    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

private:
    // Drops the script's objects and deletes the thread state (taking the lock for it).
    void release();

    PyThreadState* threadState = nullptr;
    PyObject* engineObject = nullptr;
    morvatel_python::ContextObject* contextCopy = nullptr;
};

// The module's one entry point, looked up by this name when it is loaded: the builder of the
// Python algos, which owns the interpreter and lives as long as the process.
extern "C" AlgoBuilder* morvatelPythonAlgoBuilder();

class PythonAlgo::Result : public Algo::Result {
public:
    Result(PyObject* value, PyInterpreterState* interpreter) : value(value), interpreter(interpreter) {}
    // Drops the value under the interpreter lock (taken here when the caller does not hold it).
    ~Result() override;

    PyObject* value;  // owned reference: what the engine's stop returned

private:
    PyInterpreterState* interpreter;
};
