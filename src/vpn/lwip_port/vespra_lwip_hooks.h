/* Hooks the project supplies to its lwIP build (defined beside the stack
 * interface). */
#ifndef VESPRA_LWIP_HOOKS_H
#define VESPRA_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A keyed hash of the connection's addresses plus a clock (RFC 6528). */
u32_t vespra_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                          u16_t remote_port);

struct tcp_pcb;
/* The clock of round-trip samples, in microseconds. */
u32_t vespra_lwip_now_us(void);
/* The congestion controller of each connection: sets cwnd, ssthresh and
 * rto at every event of the stack (TCP_CC_* of lwip/priv/tcp_priv.h). */
void vespra_lwip_tcp_cc(struct tcp_pcb* pcb, unsigned event, u32_t value);

#ifdef __cplusplus
}
#endif

#endif
