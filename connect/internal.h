// What the engine's sources share among themselves and no host needs.
#pragma once

#include "connect/connect.h"

// "?\r\nFile content:\r\n": the first byte is replaced by the key. Shared by
// the escape menu and the review prompt.
extern char disp_txt[];
// The ring check_break_sequence looks into; null: pInBuffer.
extern io_buffer_t *break_scan_ring;
// Pages the buffering file fd to the user from its start.
void page_file(int fd, int devfd);
// Rings portsrv (srv_pid) with SIGIO when there is one; no result.
void ring_port_server();
