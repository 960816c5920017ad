#pragma once
#include "algo/detect/finder.h"
