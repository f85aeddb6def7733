#include "sim/mpsse_engine.h"
