// The "Python" algo's registration. The algo itself, with the embedded interpreter, is the module
// morvatel_python.so (python/interpreter/), loaded when the first Python algo is built: linking
// libpython into the driver mapped it, and paid its relocations, in every run of every algo.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "algo/algo.h"
#include "base/module_loader.h"

namespace {

// The module's builder, loaded the first time; std::runtime_error naming the module when it is
// missing or cannot be loaded.
AlgoBuilder& moduleBuilder() {
    static ModuleObject<AlgoBuilder> module("morvatel_python.so", "morvatelPythonAlgoBuilder", "Python", "Python: ");
    return module.get();
}

class PythonPluginBuilder : public AlgoBuilder {
public:
    PythonPluginBuilder() { registerAlgo("Python", this); }

    std::unique_ptr<Algo> create(AlgoContext* ctx, int argc, char** argv) override {
        std::unique_ptr<Algo> algo = moduleBuilder().create(ctx, argc, argv);
        if (algo) algo->group = "Python";
        return algo;
    }
};

PythonPluginBuilder gPythonPlugin;

}  // namespace
