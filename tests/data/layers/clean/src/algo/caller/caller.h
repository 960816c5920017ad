#pragma once
#include "algo/algo.h"
#include "algo/aligner/aligner.h"
