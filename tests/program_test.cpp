#include <gtest/gtest.h>

#include "loomwire/program.hpp"
