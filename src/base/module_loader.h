// The program's own optional modules: shared objects built beside the driver that bring large
// libraries (HDF5 with curl and OpenSSL, OpenCV with X11 and GL) only into the runs that use them.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

// Finds the module file `fileName` beside the running program, then in the build's own module
// folder (the test programs live elsewhere in the build), loads it and returns the address of its
// symbol `entryPoint`. On failure returns nullptr and sets *failure to a sentence that starts with
// `prefix` and names the module as "the <kind> module": the file is missing (with the paths
// tried), cannot be loaded (with the loader's reason) or has no such entry point. A module is
// never unloaded; callers load each one once.
void* loadModuleEntry(const std::string& fileName, const char* entryPoint, const std::string& kind,
                      const std::string& prefix, std::string* failure);

// The object a module hands out through its entry point (`T* entry()`): the module is loaded and
// the entry point called once, on the first get(); every get() after a failure throws
// std::runtime_error with loadModuleEntry's sentence. Kept as a function-local static by the code
// that reaches the module.
template <class T>
class ModuleObject {
public:
    ModuleObject(std::string fileName, const char* entryPoint, std::string kind, std::string prefix)
        : fileName_(std::move(fileName)), entryPoint_(entryPoint), kind_(std::move(kind)), prefix_(std::move(prefix)) {}

    T& get() {
        std::call_once(once_, [this] {
            auto entry = reinterpret_cast<T* (*)()>(loadModuleEntry(fileName_, entryPoint_, kind_, prefix_, &failure_));
            if (entry) object_ = entry();
        });
        if (!object_) throw std::runtime_error(failure_);
        return *object_;
    }

private:
    std::string fileName_;
    const char* entryPoint_;
    std::string kind_, prefix_;
    std::once_flag once_;
    T* object_ = nullptr;
    std::string failure_;
};
