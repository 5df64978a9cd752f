// Who may connect for a stream by address: the reserved-address and ban rule that
// the web front end applies to every request and that any listener taking
// connections of its own applies too. The server-wide lists (id 0) count with the
// stream's own (id 1 and up); a reserved address always passes; with reserved-only
// on (the stream's own setting, else the global one) nobody else does; otherwise a
// banned address is kept out. Reads the lists and the configuration through their
// own locks; any thread may call.
#pragma once

#include "base/utf8.h"

enum class addressVerdict { admitted, notReserved, banned };

// streamId below 1: the server-wide lists and settings only.
addressVerdict checkAddress(const utf8& address, int streamId);
// The information line that a refusal logs: "[<address>] IP not in rip list.
// Disconnecting" or "[<address>] IP in ban list. Disconnecting".
void logAddressRefusal(const utf8& address, addressVerdict verdict);
