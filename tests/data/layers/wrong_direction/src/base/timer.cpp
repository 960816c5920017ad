#include "driver/main.h"
