// What the stream store plugs into the hooks of earlier folders: the statistics'
// reader of each stream's listener limit, and the ban, reserved-IP and W3C
// operations of the configuration reload (config/ comes before streams/). The
// start-up unit calls it once, before any thread runs.
#pragma once

void registerStreamStoreHooks();
