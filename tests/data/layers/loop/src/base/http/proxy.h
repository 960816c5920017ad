#pragma once
#include "base/http/auth.h"
