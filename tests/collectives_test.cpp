#include "loomwire/collectives.hpp"

#include <gtest/gtest.h>
