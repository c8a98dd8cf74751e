#include <gtest/gtest.h>

#include "loomwire/topology.hpp"
