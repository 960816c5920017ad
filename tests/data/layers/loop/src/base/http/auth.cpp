#include "base/http/auth.h"
#include "base/http/client.h"
