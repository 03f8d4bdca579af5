#pragma once

// The end of the communication thread when the VM ends. A thread that sits in
// accept or receive in native code when the VM exits keeps the exit waiting
// for it (about 0.3 s with HotSpot): the VM-death handler therefore wakes the
// thread, which leaves its loop instead of serving further front ends.

#include "platform/Socket.h"

namespace mervolant {

// Ends every wait of the live communicators on their sockets once signalled.
// Created on first use and never closed.
platform::WakeHandle communicationWakeHandle();

// The VM is ending: the communication thread serves no further front end.
bool isCommunicationEnding();

// The communication thread has been started, and has left its loop (the
// last it does before it returns to the VM).
void markCommThreadStarted();
void markCommThreadEnded();

// Wakes the communication thread and waits at most limitMs until it has left
// its loop.
void endCommunicationThread(int limitMs);

// How long the VM-death handler waits for the communication thread: it ends
// within milliseconds unless a request handler is still running.
constexpr int kCommThreadEndWaitMs = 250;

} // namespace mervolant
