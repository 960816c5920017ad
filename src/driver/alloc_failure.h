#pragma once
// A std::bad_alloc says neither who asked for the memory nor what for, and "std::bad_alloc" alone
// leaves the user guessing which option to lower. The driver runs each piece of an algo's work
// through onBehalfOf, so that a failed allocation ends the run with a message that names the algo
// and the step it was in.

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

template <typename F>
decltype(auto) onBehalfOf(const std::string& algo, const char* step, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(algo + ": out of memory while " + step);
    }
}
