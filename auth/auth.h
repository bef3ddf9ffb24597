// Authentication: PAM transactions for port access ("au_port<N>") and for
// user mode ("au_login"). One transaction per process; the conversation is
// the text conversation of Linux-PAM on standard input and output.
#pragma once

#include <security/pam_appl.h>

#include "platform/platform.h"

// Handle of the current transaction; null when none is open.
extern pam_handle_t *pamh;
// 1 once an authentication has been attempted in this process; never reset.
extern int pamh_flag;
// Conversation given to pam_start: misc_conv, no application data.
extern struct pam_conv conv;
// Remote user item of every transaction: "[system]".
extern const char login_remote_user[];

// Authenticates port access when the port asks for it; 0 when authenticated
// or not needed (login_type 2 or 1), 1 on failure (login_type 0).
int do_authentication(auth_info_t *auth);
// Authenticates user mode through "au_login"; 0 when authenticated, 1 on failure.
int do_usermode_authentication(auth_info_t *auth);
// Closes the session and ends the transaction; 0 when done, 1 when there is
// nothing to close or a PAM call failed.
int do_pam_close();
// Runs the attempts (one when single, else three), then opens the session
// and copies the PAM user into ptrauth->login_name; 0 on success, 1 on failure.
int do_pam_authentication(int single);
