#pragma once
// The shell's routing for tests: its own declarations and the log of what
// it routed (ShellNeighbourLog.h).

#include "App/Shell/Neighbours.h"
#include "tests/support/ShellNeighbourLog.h"
