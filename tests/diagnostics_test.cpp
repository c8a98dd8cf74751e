#include <gtest/gtest.h>

#include "loomwire/diagnostics.hpp"
