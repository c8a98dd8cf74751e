#include <gtest/gtest.h>

#include "loomwire/disassemble.hpp"
