// The external aligner of the structural-variant realignment, started without a shell: the
// command text is split into words at blanks (quotes are not interpreted), the reference path is
// added as the last argument, and the program is started from that argument vector
// (posix_spawnp) with the FASTQ on its standard input and the SAM file on its standard output,
// both opened here; standard error goes to /dev/null unless verbose, and no other descriptor is
// inherited. The text never passes through a shell, so blanks, ';' or '$' in any path are plain
// characters.
#pragma once

#include <string>
#include <vector>

// The words of an aligner command text, split at blanks and tabs; empty words dropped.
std::vector<std::string> splitAlignerCommand(const std::string& text);

// The program a command's first word names: found (through PATH when it holds no '/') and
// executable, as posix_spawnp would start it. Throws std::invalid_argument "<what>: ..." when the
// text is empty or the program is not found or not executable.
std::string checkAlignerProgram(const std::vector<std::string>& words, const std::string& what);

// The command as one line for messages: the words and the reference path.
std::string alignerCommandText(const std::vector<std::string>& words, const std::string& referencePath);

// Runs words + [referencePath] with stdin from fastqPath and stdout into samPath (a file the caller
// created; truncated). Waits for it. A failed start, a signal or a non-zero exit throws
// std::runtime_error naming the command and the status.
void runAligner(const std::vector<std::string>& words, const std::string& referencePath, const std::string& fastqPath,
                const std::string& samPath, bool verbose);
