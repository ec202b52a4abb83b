/* Loss recovery of the sender, built into lwIP beside its own TCP code:
 * the peer's SACK blocks mark the segments it holds; in recovery the
 * holes below the highest held segment go again as far as the window
 * allows, a hole sent again and lost again is noticed from later blocks,
 * and a partial acknowledgement keeps the recovery going (RFC 6582, and
 * for a peer without SACK one segment a round). lwIP's TCP files only
 * call in here (see the sack-recovery patch, whose fields in the pcb and
 * the segments this file keeps); the end of the unacked list comes from
 * the pcb (the list-tails patch). An acknowledgement costs what it
 * reports and the holes below the highest held segment, not a walk over
 * the segments in flight. */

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

static u32_t
seg_start(const struct tcp_seg *seg)
{
  return lwip_ntohl(seg->tcphdr->seqno);
}

static u32_t
seg_end(const struct tcp_seg *seg)
{
  return seg_start(seg) + TCP_TCPLEN(seg);
}

/* The holes: the segments below the highest held one that the peer does
   not hold (lost, or sent again), in order, threaded through the segments
   themselves, so that an acknowledgement looks at them and at the
   segments beyond the highest held one, never at the held ones between
   (thousands at a window of megabytes, every one of which each
   acknowledgement walked). A hole leaves the list when the peer reports
   it held, or with the acknowledgement that frees it. */
static void
holes_clear(struct tcp_pcb *pcb)
{
  pcb->sack_holes = NULL;
  pcb->sack_holes_last = NULL;
}

static void
holes_append(struct tcp_pcb *pcb, struct tcp_seg *seg)
{
  seg->hole_next = NULL;
  if (pcb->sack_holes_last != NULL) {
    pcb->sack_holes_last->hole_next = seg;
  } else {
    pcb->sack_holes = seg;
  }
  pcb->sack_holes_last = seg;
}

/* A hole still on the list of sent segments (not the first segment moved
   to the queue of those to send by a fast retransmit). */
static int
hole_on_list(const struct tcp_pcb *pcb, const struct tcp_seg *seg)
{
  return pcb->unacked != NULL && TCP_SEQ_GEQ(seg_start(seg), seg_start(pcb->unacked));
}

/* Only a point between the acknowledged and the sent end means anything;
   with it gone the holes go too (they were all below it). */
static void
sack_high_within(struct tcp_pcb *pcb)
{
  if (!TCP_SEQ_GT(pcb->sack_high, pcb->lastack) || TCP_SEQ_GT(pcb->sack_high, pcb->snd_nxt)) {
    pcb->sack_high = pcb->lastack;
    pcb->sack_high_seg = NULL;
    holes_clear(pcb);
  }
}

/* The first sent segment at or beyond the highest held one. */
static struct tcp_seg *
first_beyond_high(const struct tcp_pcb *pcb)
{
  return pcb->sack_high_seg != NULL ? pcb->sack_high_seg->next : pcb->unacked;
}

/* After the marks of an acknowledgement: the copies lost again (when
   `lost_again`: the peer holds what was sent a few segments after one, new
   data or later copies; `highest` is the highest byte it reports), the
   bytes held beyond `ackno`, and for the budget the copies in flight below
   the highest held segment and where the segments beyond it begin. The
   holes the acknowledgement frees leave the list. Returns whether a copy
   was found lost again. */
static u8_t
scan(struct tcp_pcb *pcb, u32_t ackno, u8_t lost_again, u32_t highest)
{
  struct tcp_seg *seg, *beyond;
  u32_t below = 0, holes = 0, resent = 0, acked_held = 0;
  u8_t news = 0;
  for (seg = pcb->sack_holes; seg != NULL; seg = seg->hole_next) {
    if (!hole_on_list(pcb, seg)) {
      continue;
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
    holes += TCP_TCPLEN(seg);
    if (seg->sack_state == TCP_SEG_SACK_RESENT && TCP_SEQ_GT(seg_end(seg), ackno)) {
      /* Still on the list once the acknowledged segments are freed. */
      resent += TCP_TCPLEN(seg);
    }
  }
  /* The held bytes: the segments below the highest held one run unbroken
     from the first, less the holes, less those held that this
     acknowledgement covers (freed with it: at the head, so each is looked
     at about once). */
  if (pcb->unacked != NULL && TCP_SEQ_LT(seg_start(pcb->unacked), pcb->sack_high)) {
    below = pcb->sack_high - seg_start(pcb->unacked);
    for (seg = pcb->unacked; seg != NULL && TCP_SEQ_LT(seg_start(seg), ackno) &&
                             TCP_SEQ_LT(seg_start(seg), pcb->sack_high);
         seg = seg->next) {
      if (seg->sack_state == TCP_SEG_SACK_HELD) {
        acked_held += TCP_TCPLEN(seg);
      }
    }
  }
  pcb->sack_held = below - holes - acked_held;
  beyond = first_beyond_high(pcb);
  scan_beyond = beyond != NULL ? seg_start(beyond)
                : (pcb->unacked != NULL ? seg_end(pcb->unacked_tail) : pcb->sack_high);
  scan_resent = resent;
  scan_pcb = pcb;
  /* An acknowledgement of new data frees what it covers. */
  if (TCP_SEQ_BETWEEN(ackno, pcb->lastack + 1, pcb->snd_nxt)) {
    while (pcb->sack_holes != NULL && TCP_SEQ_LEQ(seg_end(pcb->sack_holes), ackno)) {
      pcb->sack_holes = pcb->sack_holes->hole_next;
    }
    if (pcb->sack_holes == NULL) {
      pcb->sack_holes_last = NULL;
    }
    if (pcb->sack_high_seg != NULL && TCP_SEQ_LEQ(pcb->sack_high, ackno)) {
      pcb->sack_high_seg = NULL;
    }
  }
  return news;
}

static u8_t
covered(u32_t start, u32_t end)
{
  u8_t i;
  for (i = 0; i < sack_count; i++) {
    if (TCP_SEQ_LEQ(sack_left[i], start) && TCP_SEQ_LEQ(end, sack_right[i])) {
      return 1;
    }
  }
  return 0;
}

static void
mark_held(struct tcp_pcb *pcb, struct tcp_seg *seg)
{
  if (seg->sack_state == TCP_SEG_SACK_RESENT &&
      (s32_t)(seg->resent_order - pcb->sack_resent_held) > 0) {
    pcb->sack_resent_held = seg->resent_order;
  }
  seg->sack_state = TCP_SEG_SACK_HELD;
}

u8_t
tcp_sack_input(struct tcp_pcb *pcb, u32_t ackno)
{
#if LWIP_TCP_SACK_OUT
  struct tcp_seg *seg, *prev, *next, *pending, *pending_last;
  u32_t highest;
  u8_t i, news = 0;
  scan_pcb = NULL;
  sack_high_within(pcb);
  if (!(pcb->flags & TF_SACK) || pcb->unacked == NULL) {
    /* Nothing on the list: no holes (a first segment that a fast
       retransmit moved to the queue of those to send comes back as one,
       below). */
    pcb->sack_held = 0;
    pcb->sack_high_seg = NULL;
    holes_clear(pcb);
    return 0;
  }
  /* The first segment, back on the list after a fast retransmit moved it
     while nothing was known beyond it, is a hole like any other. */
  seg = pcb->unacked;
  if (TCP_SEQ_LT(seg_start(seg), pcb->sack_high) && seg->sack_state != TCP_SEG_SACK_HELD &&
      pcb->sack_holes != seg) {
    seg->hole_next = pcb->sack_holes;
    pcb->sack_holes = seg;
    if (pcb->sack_holes_last == NULL) {
      pcb->sack_holes_last = seg;
    }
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
  /* The holes the blocks now cover. */
  prev = NULL;
  for (seg = pcb->sack_holes; seg != NULL; seg = next) {
    next = seg->hole_next;
    if (hole_on_list(pcb, seg) && TCP_SEQ_LT(seg_start(seg), highest) && covered(seg_start(seg), seg_end(seg))) {
      mark_held(pcb, seg);
      news = 1;
      if (prev != NULL) {
        prev->hole_next = next;
      } else {
        pcb->sack_holes = next;
      }
      if (pcb->sack_holes_last == seg) {
        pcb->sack_holes_last = prev;
      }
    } else {
      prev = seg;
    }
  }
  /* The segments beyond the highest held one up to the highest byte
     reported: those covered are held, and those left between them become
     holes. */
  pending = pending_last = NULL;
  for (seg = first_beyond_high(pcb); seg != NULL && TCP_SEQ_LT(seg_start(seg), highest); seg = seg->next) {
    /* Below the highest held segment the holes' list already has what is
       not held (the walk starts there only when that segment is unknown). */
    if (seg->sack_state == TCP_SEG_SACK_HELD || TCP_SEQ_LT(seg_start(seg), pcb->sack_high)) {
      continue;
    }
    if (!covered(seg_start(seg), seg_end(seg))) {
      seg->hole_next = NULL;
      if (pending_last != NULL) {
        pending_last->hole_next = seg;
      } else {
        pending = seg;
      }
      pending_last = seg;
      continue;
    }
    mark_held(pcb, seg);
    news = 1;
    if (TCP_SEQ_GT(seg_end(seg), pcb->sack_high)) {
      pcb->sack_high = seg_end(seg);
      pcb->sack_high_seg = seg;
    }
    for (; pending != NULL; pending = next) {
      next = pending->hole_next;
      holes_append(pcb, pending);
    }
    pending_last = NULL;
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

/* Every report of the peer's forgotten: no segment held, no hole. */
static void
forget_marks(struct tcp_pcb *pcb)
{
  struct tcp_seg *seg;
  for (seg = pcb->unacked; seg != NULL; seg = seg->next) {
    seg->sack_state = TCP_SEG_SACK_NONE;
  }
  pcb->sack_high = pcb->lastack;
  pcb->sack_high_seg = NULL;
  holes_clear(pcb);
  pcb->sack_held = 0;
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
    u32_t end = seg_end(pcb->unacked_tail);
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
  for (seg = pcb->sack_holes; seg != NULL && budget > 0; seg = seg->hole_next) {
    if (seg->sack_state != TCP_SEG_SACK_NONE || !hole_on_list(pcb, seg)) {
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
  if (pcb->unacked != NULL && pcb->unacked->sack_state == TCP_SEG_SACK_HELD) {
    /* The peer dropped a segment it reported held (it may renege): what it
       reported is forgotten, as after a timeout. */
    forget_marks(pcb);
  }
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
  /* What the peer held may have been dropped since (it may renege), and
     the timeout's retransmission starts from the first byte: every mark
     goes. The timeout ends a fast recovery, and duplicates of what was in
     flight before it start none. */
  forget_marks(pcb);
  pcb->sack_resent_held = pcb->sack_resends;
  tcp_clear_flags(pcb, TF_INFR);
  pcb->dupacks = 0;
}

#endif /* LWIP_TCP */
