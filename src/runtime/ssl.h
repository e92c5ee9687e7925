// TLS library set-up for a multi-threaded process. OpenSSL 3 locks its own
// state, so these are the start-up and shutdown points only.
#pragma once

// Initialises the library (algorithms and error strings) for use from many
// threads. Returns 0, or -1 (logged) when the library cannot start.
int SSL_thread_setup();

// Releases what SSL_thread_setup set up. Safe to call more than once.
void SSL_thread_cleanup();
