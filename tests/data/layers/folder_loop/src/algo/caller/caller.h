/*
 * Derives Caller from Algo, which needs Algo's full definition, so a forward declaration would not
 * do.
 */
#pragma once
#include "algo/algo.h"
#include "algo/notes/note_table.h"
struct Caller : Algo {};
