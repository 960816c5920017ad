#pragma once
#include "algo/algo.h"
