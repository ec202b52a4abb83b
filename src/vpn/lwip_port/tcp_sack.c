/* Loss recovery of the sender, built into lwIP beside its own TCP code:
 * the peer's SACK blocks mark the segments it holds; in recovery the
 * holes below the highest held segment go again as far as the window
 * allows, a hole sent again and lost again is noticed from later blocks,
 * and a partial acknowledgement keeps the recovery going (RFC 6582, and
 * for a peer without SACK one segment a round). lwIP's TCP files only
 * call in here (see the sack-recovery patch). */

#include "lwip/opt.h"

#if LWIP_TCP

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

/* The SACK blocks of the segment being processed (lwIP handles one
   segment at a time). */
#define TCP_SACK_BLOCKS_IN 4
static u32_t sack_left[TCP_SACK_BLOCKS_IN];
static u32_t sack_right[TCP_SACK_BLOCKS_IN];
static u8_t sack_count;

/* What the scan of the segment being processed found for the window's
   budget (see sack_pipe), and for which connection: the bytes of copies
   still in flight below the highest held segment, and where the segments
   at or beyond it begin. Computed in tcp_sack_input(), which runs before
   anything of the same segment asks for the budget. */
static struct tcp_pcb *scan_pcb;
static u32_t scan_resent;
static u32_t scan_beyond;

/* How many holes may go again at once, at most. */
#ifndef TCP_SACK_REXMIT_MAX
#define TCP_SACK_REXMIT_MAX 64
#endif

/* A hole sent again counts as lost again once the peer holds data sent
   this many segments after it, or this many later copies (room for
   reordering). */
#define TCP_SACK_REXMIT_LOST_SEGS 3U

void
tcp_sack_parse_begin(void)
{
  sack_count = 0;
  scan_pcb = NULL;
}

void
tcp_sack_parse_block(u32_t left, u32_t right)
{
  if (sack_count < TCP_SACK_BLOCKS_IN && TCP_SEQ_LT(left, right)) {
    sack_left[sack_count] = left;
    sack_right[sack_count] = right;
    sack_count++;
  }
}

/* Only a point between the acknowledged and the sent end means anything. */
static void
sack_high_within(struct tcp_pcb *pcb)
{
  if (!TCP_SEQ_GT(pcb->sack_high, pcb->lastack) || TCP_SEQ_GT(pcb->sack_high, pcb->snd_nxt)) {
    pcb->sack_high = pcb->lastack;
  }
}

static u32_t
seg_start(const struct tcp_seg *seg)
{
  return lwip_ntohl(seg->tcphdr->seqno);
}

/* One walk up to the highest held segment, after the marks of an
   acknowledgement: the copies lost again (when `lost_again`: the peer
   holds what was sent a few segments after one, new data or later copies;
   `highest` is the highest byte it reports), the bytes held beyond
   `ackno`, and for the budget the copies in flight and where the rest
   begins. Returns whether a copy was found lost again. */
static u8_t
scan(struct tcp_pcb *pcb, u32_t ackno, u8_t lost_again, u32_t highest)
{
  struct tcp_seg *seg;
  u32_t held = 0, resent = 0;
  u8_t news = 0;
  scan_beyond = pcb->unacked_tail != NULL && pcb->unacked != NULL
                  ? seg_start(pcb->unacked_tail) + TCP_TCPLEN(pcb->unacked_tail) : pcb->sack_high;
  for (seg = pcb->unacked; seg != NULL; seg = seg->next) {
    u32_t start = seg_start(seg);
    if (!TCP_SEQ_LT(start, pcb->sack_high)) {
      scan_beyond = start;
      break;
    }
    /* A hole sent again is lost again once the peer holds what was sent
       a few segments after it: new data, or copies of later holes (the
       recovery's copies are counted in the order they went). It goes
       again in this recovery instead of waiting for the retransmission
       timer. */
    if (lost_again && seg->sack_state == TCP_SEG_SACK_RESENT &&
        (TCP_SEQ_GEQ(highest, seg->resent_at + TCP_SACK_REXMIT_LOST_SEGS * pcb->mss) ||
         (s32_t)(pcb->sack_resent_held - seg->resent_order) >= (s32_t)TCP_SACK_REXMIT_LOST_SEGS)) {
      seg->sack_state = TCP_SEG_SACK_NONE;
      news = 1;
    }
    if (seg->sack_state == TCP_SEG_SACK_HELD) {
      if (TCP_SEQ_GEQ(start, ackno)) {
        held += TCP_TCPLEN(seg);
      }
    } else if (seg->sack_state == TCP_SEG_SACK_RESENT && TCP_SEQ_GT(start + TCP_TCPLEN(seg), ackno)) {
      /* Still on the list once the acknowledged segments are freed. */
      resent += TCP_TCPLEN(seg);
    }
  }
  pcb->sack_held = held;
  scan_resent = resent;
  scan_pcb = pcb;
  return news;
}

u8_t
tcp_sack_input(struct tcp_pcb *pcb, u32_t ackno)
{
#if LWIP_TCP_SACK_OUT
  struct tcp_seg *seg;
  u32_t highest;
  u8_t i, news = 0;
  scan_pcb = NULL;
  sack_high_within(pcb);
  if (!(pcb->flags & TF_SACK) || pcb->unacked == NULL) {
    if (pcb->sack_held != 0) {
      pcb->sack_held = 0;
    }
    return 0;
  }
  if (sack_count == 0) {
    scan(pcb, ackno, 0, 0);
    return 0;
  }
  highest = sack_right[0];
  for (i = 1; i < sack_count; i++) {
    if (TCP_SEQ_GT(sack_right[i], highest)) {
      highest = sack_right[i];
    }
  }
  for (seg = pcb->unacked; seg != NULL; seg = seg->next) {
    u32_t start = seg_start(seg);
    u32_t end = start + TCP_TCPLEN(seg);
    if (!TCP_SEQ_LT(start, highest)) {
      break;
    }
    if (seg->sack_state == TCP_SEG_SACK_HELD) {
      continue;
    }
    for (i = 0; i < sack_count; i++) {
      if (TCP_SEQ_LEQ(sack_left[i], start) && TCP_SEQ_LEQ(end, sack_right[i])) {
        if (seg->sack_state == TCP_SEG_SACK_RESENT &&
            (s32_t)(seg->resent_order - pcb->sack_resent_held) > 0) {
          pcb->sack_resent_held = seg->resent_order;
        }
        seg->sack_state = TCP_SEG_SACK_HELD;
        news = 1;
        if (TCP_SEQ_GT(end, pcb->sack_high)) {
          pcb->sack_high = end;
        }
        break;
      }
    }
  }
  if (scan(pcb, ackno, 1, highest)) {
    news = 1;
  }
  return news;
#else
  LWIP_UNUSED_ARG(pcb);
  LWIP_UNUSED_ARG(ackno);
  return 0;
#endif
}

/* A segment sent again by the recovery: its place in the order of copies. */
static void
mark_resent(struct tcp_pcb *pcb, struct tcp_seg *seg)
{
  seg->sack_state = TCP_SEG_SACK_RESENT;
  seg->resent_at = pcb->snd_nxt;
  seg->resent_order = ++pcb->sack_resends;
}

/* The data still in the network (RFC 6675's pipe): the segments neither
   held by the peer nor lost, a hole below the highest held segment being
   lost. Below that segment only the copies sent again count, and every
   segment at or beyond it does: from the last scan, without a walk over
   the window (the list only lost acknowledged segments at its head since,
   and the segments beyond the highest held one run unbroken to its end). */
static u32_t
sack_pipe(struct tcp_pcb *pcb)
{
  struct tcp_seg *seg;
  u32_t pipe = 0;
  if (pcb->unacked == NULL) {
    return 0;
  }
  if (scan_pcb == pcb) {
    u32_t head = seg_start(pcb->unacked);
    u32_t end = seg_start(pcb->unacked_tail) + TCP_TCPLEN(pcb->unacked_tail);
    u32_t from = TCP_SEQ_GT(scan_beyond, head) ? scan_beyond : head;
    return scan_resent + (TCP_SEQ_GT(end, from) ? end - from : 0);
  }
  for (seg = pcb->unacked; seg != NULL; seg = seg->next) {
    if (seg->sack_state == TCP_SEG_SACK_HELD) {
      continue;
    }
    if (seg->sack_state == TCP_SEG_SACK_NONE && TCP_SEQ_LT(seg_start(seg), pcb->sack_high)) {
      continue;
    }
    pipe += TCP_TCPLEN(seg);
  }
  return pipe;
}

/* What the window leaves beside the data still in the network, in
   segments: at least `least` and at most TCP_SACK_REXMIT_MAX. */
static u8_t
sack_budget(struct tcp_pcb *pcb, u8_t least)
{
  u32_t pipe = sack_pipe(pcb);
  u32_t room = (pcb->cwnd > pipe) ? (pcb->cwnd - pipe) / pcb->mss : 0;
  if (room > TCP_SACK_REXMIT_MAX) {
    room = TCP_SACK_REXMIT_MAX;
  }
  return (u8_t)LWIP_MAX(room, least);
}

/* Sends again, at most `budget` of them, the segments below the highest
   one the peer holds that it does not hold itself and that were not sent
   again in this recovery yet: several holes in a window cost one round
   trip, not one each. Returns how many went. */
static u8_t
sack_rexmit_holes(struct tcp_pcb *pcb, u8_t budget)
{
  struct tcp_seg *seg;
  u8_t sent = 0;
  sack_high_within(pcb);
  for (seg = pcb->unacked; seg != NULL && budget > 0; seg = seg->next) {
    if (!TCP_SEQ_LT(lwip_ntohl(seg->tcphdr->seqno), pcb->sack_high)) {
      break;
    }
    if (seg->sack_state != TCP_SEG_SACK_NONE) {
      continue;
    }
    if (tcp_rexmit_hole(pcb, seg) != ERR_OK) {
      break;
    }
    mark_resent(pcb, seg);
    budget--;
    sent++;
  }
  return sent;
}

void
tcp_sack_dupack(struct tcp_pcb *pcb)
{
  /* Not while a timeout's retransmissions are under way: the duplicates
     then come from what was in flight before it (RFC 6582, section 4.1). */
  if (pcb->flags & TF_RTO) {
    return;
  }
  tcp_rexmit_fast(pcb);
#if LWIP_TCP_SACK_OUT
  /* Each duplicate means data left the network: holes go again in its
     place as far as the window allows, and new data only after them. */
  if ((pcb->flags & (TF_INFR | TF_SACK)) == (TF_INFR | TF_SACK)) {
    sack_rexmit_holes(pcb, sack_budget(pcb, 1));
  }
#endif
}

void
tcp_sack_fast_rexmit(struct tcp_pcb *pcb)
{
  /* The first segment leaves the list for the queue of those to send: the
     budget then counts the list again. */
  scan_pcb = NULL;
  pcb->recover = pcb->snd_nxt;
  if (pcb->unacked != NULL) {
    mark_resent(pcb, pcb->unacked);
  }
}

u8_t
tcp_sack_partial_ack(struct tcp_pcb *pcb, u32_t ackno)
{
  /* An acknowledgement that stops short of what was sent when recovery
     began is partial: the segment after it was lost as well. */
  return TCP_SEQ_LT(ackno, pcb->recover) ? 1 : 0;
}

void
tcp_sack_acked(struct tcp_pcb *pcb)
{
  if (!(pcb->flags & TF_INFR) || pcb->unacked == NULL) {
    return;
  }
  /* A partial acknowledgement: the next hole goes at once, not after a
     timeout. */
#if LWIP_TCP_SACK_OUT
  if (pcb->flags & TF_SACK) {
    sack_rexmit_holes(pcb, sack_budget(pcb, 2));
    return;
  }
#endif
  if (pcb->unacked->sack_state != TCP_SEG_SACK_RESENT) {
    mark_resent(pcb, pcb->unacked);
    tcp_rexmit(pcb);
  }
}

void
tcp_sack_timeout(struct tcp_pcb *pcb)
{
  struct tcp_seg *seg;
  /* What the peer held may have been dropped since (it may renege), and
     the timeout's retransmission starts from the first byte: every mark
     goes. The timeout ends a fast recovery, and duplicates of what was in
     flight before it start none. */
  for (seg = pcb->unacked; seg != NULL; seg = seg->next) {
    seg->sack_state = TCP_SEG_SACK_NONE;
  }
  pcb->sack_high = pcb->lastack;
  pcb->sack_held = 0;
  pcb->sack_resent_held = pcb->sack_resends;
  tcp_clear_flags(pcb, TF_INFR);
  pcb->dupacks = 0;
}

#endif /* LWIP_TCP */
