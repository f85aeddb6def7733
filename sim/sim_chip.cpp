#include "sim/sim_chip.h"
