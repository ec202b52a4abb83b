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
/* A connection saw a loss and cut its window. */
void vespra_lwip_tcp_congestion(struct tcp_pcb* pcb);
/* The clock of round-trip samples (microseconds), a sample, and new data
 * acknowledged: what each connection's path model learns from. */
u32_t vespra_lwip_now_us(void);
void vespra_lwip_tcp_rtt(struct tcp_pcb* pcb, u32_t rtt_us);
void vespra_lwip_tcp_acked(struct tcp_pcb* pcb, u32_t acked);

#ifdef __cplusplus
}
#endif

#endif
