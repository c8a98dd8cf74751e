// Filled in by its subsystem.
#include "loomwire/topology.hpp"
