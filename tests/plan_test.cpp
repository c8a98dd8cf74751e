#include <gtest/gtest.h>

#include "loomwire/plan.hpp"
