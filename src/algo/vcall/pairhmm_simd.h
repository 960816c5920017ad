// Vector pair-HMM engines: the scalar engine of their layout and precision with compute evaluated
// in blocks of vector lanes (SSE4.1: 128-bit, AVX: 256-bit, no AVX2 or FMA). Each checks the
// processor when constructed and throws std::runtime_error when the instructions are missing.
#pragma once

#include "algo/vcall/pairhmm_engine.h"

template <class T>
class EngineRHSSE : public EngineRH<T> {
public:
    EngineRHSSE();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;
};

template <class T>
class EngineHRSSE : public EngineHR<T> {
public:
    EngineHRSSE();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;
};

template <class T>
class EngineRHAVX : public EngineRH<T> {
public:
    EngineRHAVX();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;
};

template <class T>
class EngineHRAVX : public EngineHR<T> {
public:
    EngineHRAVX();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) override;
};
