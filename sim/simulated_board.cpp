#include "sim/simulated_board.h"
