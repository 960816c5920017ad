#include "base/http/tls_library.h"

#include <atomic>
#include <dlfcn.h>
#include <mutex>
#include <type_traits>

namespace {

// dlerror() text, which names the file or symbol that failed.
std::string loaderError() {
    const char* e = dlerror();
    return e ? e : "unknown error";
}

std::once_flag processOnce;
std::atomic<const TLSLibrary*> processCopy{nullptr};
std::string processError;

void loadProcessCopy() {
    // Deliberately never freed: connections and contexts may be released during exit, and
    // OpenSSL's own exit handlers must find the library still mapped.
    processCopy.store(
        TLSLibrary::load(TLSLibrary::kCryptoName, TLSLibrary::kSslName, processError).release(),
        std::memory_order_release);
}

}  // namespace

std::unique_ptr<TLSLibrary> TLSLibrary::load(const char* cryptoName, const char* sslName,
                                             std::string& error) {
    std::unique_ptr<TLSLibrary> lib(new TLSLibrary);
    auto open = [&](const char* name, void*& handle) {
        handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!handle) error = "cannot load the OpenSSL library " + std::string(name) + ": " +
                             loaderError();
        return handle != nullptr;
    };
    // Each function is looked up in the library that defines it, so that the message names the
    // right one when a function is missing.
    auto resolve = [&](void* handle, const char* libName, const char* fn, auto& slot) {
        if (!error.empty()) return;
        dlerror();
        void* p = dlsym(handle, fn);
        if (!p) {
            error = "the OpenSSL library " + std::string(libName) + " lacks " + fn + ": " +
                    loaderError();
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    };
    error.clear();
    // libcrypto is checked before libssl is opened: libssl needs it, and a message about the
    // library that is actually wrong helps more than one about its dependant.
#define MORVATEL_TLS_RESOLVE_CRYPTO(name) resolve(lib->crypto_, cryptoName, #name, lib->name);
#define MORVATEL_TLS_RESOLVE_SSL(name) resolve(lib->ssl_, sslName, #name, lib->name);
    if (!open(cryptoName, lib->crypto_)) return nullptr;
    MORVATEL_TLS_CRYPTO_FUNCTIONS(MORVATEL_TLS_RESOLVE_CRYPTO)
    if (!error.empty() || !open(sslName, lib->ssl_)) return nullptr;
    MORVATEL_TLS_SSL_FUNCTIONS(MORVATEL_TLS_RESOLVE_SSL)
#undef MORVATEL_TLS_RESOLVE_CRYPTO
#undef MORVATEL_TLS_RESOLVE_SSL
    if (!error.empty()) return nullptr;
    return lib;
}

TLSLibrary::~TLSLibrary() {
    if (ssl_) dlclose(ssl_);
    if (crypto_) dlclose(crypto_);
}

const TLSLibrary* TLSLibrary::tryGet(std::string& error) {
    std::call_once(processOnce, loadProcessCopy);
    const TLSLibrary* lib = processCopy.load(std::memory_order_acquire);
    if (!lib) error = processError;
    return lib;
}

const TLSLibrary& TLSLibrary::get() {
    std::string error;
    const TLSLibrary* lib = tryGet(error);
    if (!lib) throw TLSLibraryError(error);
    return *lib;
}

const TLSLibrary* TLSLibrary::ifLoaded() {
    // A caller racing with the first load sees null, which is right for it: nothing it did can
    // have used the library yet.
    return processCopy.load(std::memory_order_acquire);
}
