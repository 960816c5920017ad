/*
 * Keeps a table from topic names to help functions and prints the driver's usage text from it and
 * from the option set. Static objects such as the one for "algo" fill the table during start-up,
 * and lookups and listings read it later. The algo topic works from the algo registry instead and
 * lets an algo print its own usage.
 */
#include "driver/help.h"

#include <cstdio>
#include <map>
#include <memory>

#include "algo/algo.h"
#include "base/options.h"

namespace {

std::map<std::string, HelpTopicFn>& topics() {
    // Built at the first call, so a static initialiser of another unit can register a topic before
    // this unit's own statics exist.
    static std::map<std::string, HelpTopicFn> registry;
    return registry;
}

struct RegisterAlgoTopic {
    RegisterAlgoTopic() { registerHelpTopic("algo", printAlgoHelp); }
} gRegisterAlgoTopic;

}  // namespace

void registerHelpTopic(const char* name, HelpTopicFn fn) {
    topics()[name] = fn;
}

std::vector<std::string> listHelpTopics(bool all) {
    std::vector<std::string> names;
    for (const auto& entry : topics())
        if (all || entry.first.empty() || entry.first[0] != '_') names.push_back(entry.first);
    return names;
}

HelpTopicFn findHelpTopic(const std::string& name) {
    auto it = topics().find(name);
    return it == topics().end() ? nullptr : it->second;
}

void printHelpTopics() {
    std::fprintf(stderr, "\nFor algo or other help information, type\n");
    for (const std::string& name : listHelpTopics(false)) std::fprintf(stderr, "  driver --help %s\n", name.c_str());
}

void printDriverUsage(const char* prog, const OptionSet& options) {
    std::fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", prog);
    options.printUsage(stderr, "\nOptions:\n");
    printHelpTopics();
}

void printAlgoHelp(int argc, char** argv) {
    if (argc <= 0) return;
    if (argc == 1) {
        std::fprintf(stderr, "\nAvailable algos:\n");
        for (const auto& entry : algoRegistry())
            if (entry.second->isListed()) std::fprintf(stderr, "  %s\n", entry.first.c_str());
        std::fprintf(stderr, "\nFor specific algo help information, type\n");
        std::fprintf(stderr, "  driver --help algo algo_name\n");
        return;
    }
    // argv[0] is the topic name, so algo names start at 1; an unknown one is reported and the rest
    // are still shown.
    for (int i = 1; i < argc; ++i) {
        AlgoBuilder* builder = findAlgoBuilder(argv[i]);
        if (!builder) {
            std::fprintf(stderr, "Unknown algo %s\n", argv[i]);
            continue;
        }
        AlgoContext help;
        help.mode = MODE_HELP;
        // Built in help mode the algo prints its usage instead of parsing options.
        std::unique_ptr<Algo> algo = builder->create(&help, 1, argv + i);
    }
}
