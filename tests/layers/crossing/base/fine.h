// A base header that includes only base: the layer check must not name it.
#include "base/error.h"
