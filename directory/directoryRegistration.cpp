/*
 * Fills the hook table that directoryClients() returns by reference: two factories that hand out
 * each new client as a plain runnable pointer, and the addresses of yp1 and yp2 functions, so that
 * users of the table need neither class.
 */
#include "directory/directoryRegistration.h"

#include "core/directoryHooks.h"
#include "directory/yp1.h"
#include "directory/yp2.h"

void registerDirectoryClients() {
    directoryClientHooks& d = directoryClients();
    d.createYp1 = []() -> runnable* { return new yp1(); };
    d.createYp2 = []() -> runnable* { return new yp2(); };
    d.yp1PendingRequests = &yp1::pendingRequests;
    d.yp1Addsrv = &yp1::addsrv;
    d.yp1Tchsrv = &yp1::tchsrv;
    d.yp1Remsrv = &yp1::remsrv;
    d.yp1IsListed = &yp1::isListed;
    d.yp2PendingRequests = &yp2::pendingRequests;
    d.yp2Add = &yp2::add;
    d.yp2Update = &yp2::update;
    d.yp2Remove = &yp2::remove;
    d.yp2GetState = &yp2::getState;
    d.yp2RunAuthHashAction = &yp2::runAuthHashAction;
    d.yp2GetAuthHashActionResult = &yp2::getAuthHashActionResult;
}
