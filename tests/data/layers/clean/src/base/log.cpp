/*
 * Gives log_line an empty body, so calling it writes nothing.
 */
#include "base/log.h"
#include <cstdio>
void log_line() {}
