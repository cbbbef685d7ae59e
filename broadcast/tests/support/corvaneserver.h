#pragma once
// Test support: the Corvane 1 server of the tests, on two adjacent free
// loopback ports (see corvaneservercore.h).

#include "broadcast/tests/support/corvaneservercore.h"

class fakeCorvaneServer : public corvaneServerCore {
public:
    fakeCorvaneServer() : corvaneServerCore(0) {}
};
