#pragma once

// A resolver stand-in for tests and benchmarks: linked into a program, it
// answers the process's getaddrinfo (libcurl's resolver thread and Qt's
// lookups alike) for two made-up domains, and hands every other name to the
// C library:
//   NAME.loop.test   resolves to 127.0.0.1, as a name the proxy rules do not
//                    take for the local machine (Qt's rules skip a proxy for
//                    "localhost" and loopback addresses only);
//   NAME.hang.test   never answers until Release() or the hang's bound, then
//                    says the name is unknown: a resolver that hangs.
// No root, no outside network and no change to the system's files.
namespace peer::testresolver {

// Longest a hang lasts (milliseconds) for lookups that start from now on.
void SetHangBound(int milliseconds);
// Hanging lookups waiting now.
int Hanging();
// Names of either domain asked for so far.
int Asked();
// Ends every hang now; later ones hang again.
void Release();

} // namespace peer::testresolver
