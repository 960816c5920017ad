#include "caller.h"
