// loomwire: exchange code generation for the T1472 tile processor. Includes every public header.
#pragma once

#include "loomwire/checker.hpp"
#include "loomwire/compiler.hpp"
#include "loomwire/diagnostics.hpp"
#include "loomwire/disassemble.hpp"
#include "loomwire/encoding.hpp"
#include "loomwire/error.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/fields.hpp"
#include "loomwire/host_program.hpp"
#include "loomwire/host_transfer.hpp"
#include "loomwire/plan.hpp"
#include "loomwire/program.hpp"
#include "loomwire/result.hpp"
#include "loomwire/topology.hpp"
#include "loomwire/version.hpp"
