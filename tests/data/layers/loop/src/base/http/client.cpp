#include "client.h"
#include "proxy.h"
