// Filled in by its subsystem.
#include "loomwire/program.hpp"
