/*
 * Returns a fixed count of 1, with no table behind it.
 */
#include "algo/notes/note_table.h"
int noteCount() { return 1; }
