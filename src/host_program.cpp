// Filled in by its subsystem.
#include "loomwire/host_program.hpp"
