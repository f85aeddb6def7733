#include "bridge/bridge_link.h"
