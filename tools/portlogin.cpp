// portlogin N: the login service of port N.
#include "login/login.h"

int main(int argc, char **argv) {
    return portlogin_main(argc, argv);
}
