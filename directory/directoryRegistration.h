// What the directory folder plugs into core at start-up: the creation of the two
// directory clients and their static entry points, for the main body and the
// stream store (core/directoryHooks.h). Called by the start-up unit before any
// thread runs.
#pragma once

void registerDirectoryClients();
