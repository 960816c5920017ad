#pragma once
#include "base/http/client.h"
