// Filled in by its subsystem.
#include "loomwire/disassemble.hpp"
