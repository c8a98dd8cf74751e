// Filled in by its subsystem.
#include "loomwire/plan.hpp"
