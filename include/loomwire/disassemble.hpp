// Disassembly: a structured decode of any 32-bit word into its kind and fields, re-encoding, and
// one readable text syntax.
#pragma once

#include "loomwire/encoding.hpp"
