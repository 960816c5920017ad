#pragma once
// Help texts of the driver: its usage text, the registry of named help topics that other parts
// of the system fill at start-up, and the "algo" topic. All help output goes to standard error.

#include <string>
#include <vector>

class OptionSet;

using HelpTopicFn = void (*)(int argc, char** argv);

// Sets the function of a topic, replacing an earlier registration of the same name. Safe to
// call from static initialisers of any unit.
void registerHelpTopic(const char* name, HelpTopicFn fn);
// Topic names in name order; names starting with '_' only when `all` is true.
std::vector<std::string> listHelpTopics(bool all);
// Null when no topic of that name is registered.
HelpTopicFn findHelpTopic(const std::string& name);

// "Usage: <prog> [options] --algo <algo_name> [algo_options]", the driver's options and the
// help topics.
void printDriverUsage(const char* prog, const OptionSet& options);
// "\nFor algo or other help information, type\n" and one "  driver --help <topic>" line per
// listed topic.
void printHelpTopics();
// The "algo" topic: without names the listed algos, else the usage of every named algo.
void printAlgoHelp(int argc, char** argv);
