/*
 * The simulator transports where they do not exist (the Windows build): the
 * "sim:" and "unix:" paths name no transport there.
 */
#include "client/transport.h"

vek_io_result vek_sim_open(const char* where, unsigned access, const vek_transport_ops** ops, void** impl) {
    (void)where;
    (void)access;
    (void)ops;
    (void)impl;
    return vek_transport_result(VEK_E_BAD_PATH, 0);
}

vek_io_result vek_unix_open(const char* where, unsigned access, const vek_transport_ops** ops, void** impl) {
    (void)where;
    (void)access;
    (void)ops;
    (void)impl;
    return vek_transport_result(VEK_E_BAD_PATH, 0);
}
