/* Options of the project's own lwIP build: one stack inside the VPN
 * worker's event loop (no lwIP thread, no core lock), IPv4 and IPv6 TCP
 * with large scaled windows, UDP for the DNS client, nothing else.
 * Memory comes from the C heap and only for data in flight. */
#ifndef VESPRA_LWIPOPTS_H
#define VESPRA_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

/* Memory: heap allocations, no static pools to size. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define LWIP_STATS 0

/* IP medium: no link layer. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
/* With 64-bit pointers the reassembly code needs its own header copy. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_IGMP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_UDP 1
#define LWIP_UDPLITE 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_SINGLE_NETIF 0

/* TCP: a 1420-byte tunnel MTU. An 8 MiB receive window (scale 8: 32768 x
 * 256): a peer that repairs a loss in most round trips (a lossy 40 ms path
 * at 20 MB/s) keeps about three round trips of data beyond a hole, and a
 * 4 MiB window held it back 8% of the time. A client that stops reading
 * leaves at most this much of its connection in the worker. A 4 MiB send
 * buffer. */
#define LWIP_TCP 1
#define TCP_MSS 1380
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 8
#define TCP_WND (8 * 1024 * 1024)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_SNDLOWAT (16 * TCP_MSS)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_QUEUE_OOSEQ 1
/* No byte limit on the out-of-order queue: it holds only what the window
 * admits, and the limit's check walks the whole queue for every segment
 * that arrives beyond a hole (an eighth of the worker's time on a lossy
 * download, where a hole is open most of the time). */
#define TCP_OOSEQ_MAX_BYTES 0
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_OVERSIZE TCP_MSS
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_CALLBACK_API 1
#define LWIP_EVENT_API 0
#define TCP_WND_UPDATE_THRESHOLD (8 * TCP_MSS)
/* Finer TCP timers than the default 250/500 ms: delayed ACKs within 50 ms
 * and retransmission timeouts counted in 100 ms ticks; the controller
 * sets none below 200 ms. */
#define TCP_TMR_INTERVAL 50
#define TCP_RTO_MIN_TICKS 2
/* A connection closed first from our side holds its local port in TIME_WAIT.
 * With address reuse on every connection the port stays taken only towards
 * that one peer address and port (the connect checks the whole address
 * pair), as a kernel's connect does; without it, each such connection took
 * its port from every target, and a client opening a few hundred
 * connections a second ran out of the 50,000 ports the SOCKS server draws
 * from, whatever hosts it reached. TIME_WAIT lasts 2 x TCP_MSL: 60 s, as in
 * Linux, not the stack's default two minutes. */
#define SO_REUSE 1
#define TCP_MSL 30000UL

/* The DNS client resolves names through the tunnel. Queries for one name
 * share one lookup; ids and source ports are random. A lookup sends its
 * query at once, then at the DNS timer's next tick (it ticks each second)
 * and 1, 3 and 6 s after that tick, and gives up 10 s after it: 10 to 11 s
 * in all, about as long as the host's own resolver waits (two tries of
 * 5 s). A name server that takes a few seconds over a cold name still
 * answers in time. */
#define LWIP_DNS 1
#define DNS_TABLE_SIZE 64
#define DNS_MAX_REQUESTS 64
#define DNS_MAX_SERVERS 4
#define DNS_MAX_RETRIES 5
#define DNS_MAX_NAME_LENGTH 256
#define LWIP_DNS_SECURE (LWIP_DNS_SECURE_RAND_XID | LWIP_DNS_SECURE_RAND_SRC_PORT)
#define DNS_MAX_TTL 86400

#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HOSTNAME 0
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_UDP 1
#define LWIP_CHECKSUM_ON_COPY 1

/* Initial sequence numbers and random draws from our own code. */
#define LWIP_HOOK_FILENAME "vespra_lwip_hooks.h"
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
    vespra_lwip_tcp_isn(local_ip, local_port, remote_ip, remote_port)
/* Each connection's congestion controller owns the window, the slow-start
 * threshold and the retransmission timeout (a hook of our patches);
 * round-trip samples in microseconds. */
#define LWIP_TCP_CC_CLOCK() vespra_lwip_now_us()
#define LWIP_HOOK_TCP_CC(pcb, event, value) vespra_lwip_tcp_cc(pcb, event, value)

#endif
