#include "algo/detect/inner/detector.h"
