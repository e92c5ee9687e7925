// Negotiate (Kerberos, SPNEGO) accepted locally through GSSAPI with the
// proxy's own service credentials, acquired once at start-up. The identity
// an exchange establishes lives in the client connection only
// (`AuthRoom::ntlm_state`, `username`), never in a server connection.
#pragma once

#include "net/connection.h"

// Start-up: imports the service principal ("-K"; "GSS_C_NO_NAME" accepts
// any principal of the key table; empty derives "HTTP@<host name>") and
// acquires the acceptor credentials. 0 when the acceptor is ready, else -1.
// Also joins the access section's plugins.
int setup_gss_service_name();
// Whether the acceptor credentials were acquired.
bool kerberos_is_ready();
// Whether they also accept NTLM (a GSSAPI NTLM mechanism is installed and
// has acceptor credentials, e.g. gss-ntlmssp with NTLM_USER_FILE).
bool ntlm_is_ready();
// One client exchange: 200 when the connection is now authenticated
// (`AuthRoom::ntlm_state` 2, `username` the client principal), else 407.
int ntlm_communicate(CONNECTION_T* conn);
