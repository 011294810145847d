/* The C host of CApiHost.c, called from the C++ tests. */
#ifndef LOGSYS_TESTS_CAPIHOST_H
#define LOGSYS_TESTS_CAPIHOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Delivers an operation record, an upload switch and two run ends through the intake on
 * port, flushing in between, then exits. */
int c_host_deliver(uint16_t port);
/* Options and stats structs of an older, shorter size against a port nobody listens on. */
int c_host_older_sizes(uint16_t refused_port);

#ifdef __cplusplus
}
#endif

#endif /* LOGSYS_TESTS_CAPIHOST_H */
