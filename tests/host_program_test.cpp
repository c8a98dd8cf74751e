#include <gtest/gtest.h>

#include "loomwire/host_program.hpp"
