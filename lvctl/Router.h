// Modules behind a router module (-r ROUTER): the router is opened as any
// device, routed to, and the modules on its I2C network are reached through
// its link, one address at a time.
#pragma once

#include <cstdint>
#include <functional>

#include "Module.h"
#include "Options.h"
#include "Stop.h"

struct RouterChild {
    uint32_t serial = 0;
    unsigned address = 0;  // its address on the router's network
    unsigned char model = 0;
};

// Opens the router of -r (over -t, or at -a) and routes to it. Returns 0, or
// the exit code after the failure's one line.
int lvctlOpenRouter(const LvctlOptions& o, Morvanex::Lumivance::Module& router);
// Ends the routing and closes the router.
void lvctlCloseRouter(Morvanex::Lumivance::Module& router);

// Connects to each module that answers on the router's network, in address
// order, and calls `each` with it while it is connected; stops when `each`
// returns false or a stop is requested.
void lvctlWalkRouter(
    Morvanex::Lumivance::Module& router, Stop& stop,
    const std::function<bool(const RouterChild&, Morvanex::Lumivance::Module&)>& each);
