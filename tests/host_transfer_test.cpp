#include <gtest/gtest.h>

#include "loomwire/host_transfer.hpp"
