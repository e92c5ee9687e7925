// Process-wide settings set from the command line, and the process entry.
#pragma once

// Tunables set from the command line (defaults in main.cpp).
extern int MAXTHREADS;          // -t: size of the thread table in use
extern int CLIENT_POOL_TIMEOUT; // -C: seconds a client socket is presumed available
extern int SND_BUF;             // -b: TCP send buffer size
extern int RCV_BUF;             // -b: TCP receive buffer size
extern int BLOCKSIZE;           // per-socket I/O block; raised by the listeners
extern int TCP_KEEPIDLE_TIME;   // -k: keep-alive of listening sockets
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;

int quarvelin_main(int argc, char** argv);
