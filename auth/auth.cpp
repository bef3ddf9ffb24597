// PAM transactions for port access and user mode.
#include "auth/auth.h"

#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include <security/pam_misc.h>

pam_handle_t *pamh = nullptr;
int pamh_flag = 0;
struct pam_conv conv = {misc_conv, nullptr};
const char login_remote_user[] = "[system]";

namespace {

// How far the current transaction got, so that ending it undoes exactly
// what was set up: a session is never closed that was never opened.
enum { STAGE_STARTED, STAGE_CRED, STAGE_SESSION };
int pam_stage = STAGE_STARTED;

constexpr size_t NAME_LEN = sizeof(auth_info_t{}.login_name);

// Copies at most NAME_LEN - 1 bytes of src and terminates dst: a record
// handed in by a host or a name from a PAM module may be longer.
void copy_name(char *dst, const char *src) {
    size_t n = src ? strnlen(src, NAME_LEN - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = 0;
}

// Ends a transaction that is left over, undoing what it established.
void end_transaction() {
    if (pam_stage == STAGE_SESSION)
        pam_close_session(pamh, 0);
    if (pam_stage >= STAGE_CRED)
        pam_setcred(pamh, PAM_DELETE_CRED);
    pam_end(pamh, PAM_ABORT);
    pamh = nullptr;
    pam_stage = STAGE_STARTED;
}

// Sets pconf and ptrauth and clears the fields every authentication starts
// from. pconf stays null when the port has no entry in the area.
void common_start(auth_info_t *auth) {
    ptrauth = auth;
    auth->auth_clear_a = 0;
    auth->auth_clear_b = 0;
    auth->login_type = 0;
    auth->auth_clear_c = 0;
    auth->auth_text_a[0] = 0;
    auth->auth_text_b = 0;
    bool known = ser_shmem && auth->port >= 0 && auth->port < MAX_PORTS;
    pconf = known ? &ser_shmem->ports[auth->port] : nullptr;
}

// Starts the transaction of `service` for `user` (null: PAM asks) and sets
// its items; 0, or 1 when pam_start fails.
int start_transaction(const char *service, const char *user) {
    if (pamh)
        end_transaction();
    int rc = pam_start(service, user, &conv, &pamh);
    if (rc != PAM_SUCCESS) {
        nsyslog(LOG_ERR, "PAM service %s could not be started: %s", service,
                pam_strerror(pamh, rc));
        pamh = nullptr;
        return 1;
    }
    pam_stage = STAGE_STARTED;

    char host[256];
    if (gethostname(host, sizeof host) != 0)
        host[0] = 0;
    host[sizeof host - 1] = 0;
    pam_set_item(pamh, PAM_TTY, "/dev/ttyS0");
    pam_set_item(pamh, PAM_RHOST, host);
    pam_set_item(pamh, PAM_USER_PROMPT, "Username:");
    pam_set_item(pamh, PAM_RUSER, login_remote_user);
    return 0;
}

// Starts `service`, authenticates and records the outcome in auth.
int authenticate(auth_info_t *auth, const char *service, const char *user) {
    if (start_transaction(service, user) != 0)
        return 1;
    if (do_pam_authentication(auth->single_try == 1) != 0)
        return 1;
    auth->login_type = 2;
    return 0;
}

// One attempt: authentication, account check, and the change of an
// expired password within the same attempt.
int attempt() {
    int status = pam_authenticate(pamh, 0);
    if (status != PAM_SUCCESS)
        return status;
    status = pam_acct_mgmt(pamh, 0);
    if (status == PAM_NEW_AUTHTOK_REQD)
        status = pam_chauthtok(pamh, PAM_CHANGE_EXPIRED_AUTHTOK);
    return status;
}

}  // namespace

int do_authentication(auth_info_t *auth) {
    common_start(auth);
    if (!ser_shmem) {
        nsyslog(LOG_ERR, "Authentication for port %d refused: the port area is not mapped", auth->port);
        return 1;
    }
    if (!pconf) {
        nsyslog(LOG_ERR, "Authentication for port %d refused: ports are 0 to %d", auth->port,
                MAX_PORTS - 1);
        return 1;
    }
    if (pconf->auth_type == 0) {
        auth->login_type = 1;
        return 0;
    }
    char service[32] = "au_port";
    itoa(auth->port, service + strlen(service));
    char user[NAME_LEN];
    copy_name(user, auth->login_name);
    return authenticate(auth, service, user[0] ? user : nullptr);
}

int do_usermode_authentication(auth_info_t *auth) {
    common_start(auth);  // user mode does not need the port's entry
    return authenticate(auth, "au_login", nullptr);
}

int do_pam_authentication(int single) {
    pamh_flag = 1;
    if (!pamh)
        return 1;
    int tries = single ? 1 : 3;
    int status = PAM_AUTH_ERR;
    for (int i = 0; i < tries && status != PAM_SUCCESS; i++) {
        status = attempt();
        // A module that says stop is not asked again.
        if (status == PAM_MAXTRIES || status == PAM_ABORT)
            break;
    }
    if (status != PAM_SUCCESS)
        return 1;

    pam_setcred(pamh, PAM_ESTABLISH_CRED);
    pam_stage = STAGE_CRED;
    if (pam_open_session(pamh, 0) != PAM_SUCCESS)
        return 1;
    pam_stage = STAGE_SESSION;

    const void *item = nullptr;
    if (pam_get_item(pamh, PAM_USER, &item) != PAM_SUCCESS)
        item = nullptr;
    if (ptrauth)
        copy_name(ptrauth->login_name, static_cast<const char *>(item));
    return 0;
}

int do_pam_close() {
    if (!pamh || !pamh_flag)
        return 1;
    if (pam_stage != STAGE_SESSION) {
        // No session was opened: nothing to close, but the transaction
        // is ended so that its handle does not outlive it.
        end_transaction();
        return 1;
    }
    if (pam_close_session(pamh, 0) != PAM_SUCCESS)
        return 1;
    pam_stage = STAGE_CRED;
    if (pam_setcred(pamh, PAM_DELETE_CRED) != PAM_SUCCESS)
        return 1;
    pam_end(pamh, PAM_SUCCESS);
    pamh = nullptr;
    pam_stage = STAGE_STARTED;
    return 0;
}
