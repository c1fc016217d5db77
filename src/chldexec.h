// The proxy's request loop: waits for an operation code on the request pipe,
// runs its handler, and pings the KV-Relay after a quiet interval. It runs on
// the main thread and serves one request at a time; it never answers an
// unknown code.
#pragma once

// Serves requests until the library closes its end, the pipe fails or the
// terminate code arrives; an unknown code ends the process with status 255.
// Takes ownership of both descriptors and closes them on return.
// keepAliveMs is the idle time after which the commander's keepAlive runs.
void CExec_PerformRequests(int readDescriptor, int writeDescriptor, int keepAliveMs);
