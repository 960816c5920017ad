// A folder and the folder nested in it: detect includes detect/inner and detect/inner includes
// detect, a loop of its own.
#include "algo/detect/inner/detector.h"
