#pragma once
#include "readdata/io/handle.h"
