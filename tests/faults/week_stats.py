"""A week of history for one profile's statistics file, in the file format
the workers write: a flush every 5 s through a few hours of each day, each
carrying the profile's usual domains."""

import json
import random
import time

DOMAINS = ["www.example-search.com", "fonts.example-cdn.net", "video.example-tube.com", "i.example-img.com",
           "code.example-hub.com", "api.example-hub.com", "news.example-board.com", "en.example-wiki.org",
           "cdn.example-deliver.net", "mail.example-provider.com"]


def build(profile, target_bytes, now=None):
    now = int(now or time.time())
    rng = random.Random(7)
    per_flush = 70 + len(DOMAINS) * 100
    flushes = max(1, target_bytes // per_flush)
    per_day = flushes // 7 + 1
    bandwidth, history = [], []
    domains = {}
    sent_total = received_total = requests_total = 0
    for day in range(7):
        t = now - 7 * 86400 + 120 + day * 86400 + 8 * 3600
        for _ in range(per_day):
            t += 5
            if t >= now - 60:
                break
            s, r = rng.randrange(200_000), rng.randrange(3_000_000)
            bandwidth.append({"timestamp": t, "bytes_sent": s, "bytes_received": r})
            sent_total += s
            received_total += r
            for d in DOMAINS:
                ds, dr = rng.randrange(10_000), rng.randrange(150_000)
                history.append({"timestamp": t, "domain": d, "bytes_sent": ds, "bytes_received": dr})
                e = domains.setdefault(d, {"domain": d, "request_count": 0, "bytes_sent": 0, "bytes_received": 0,
                                           "first_access": t, "last_access": t})
                e["request_count"] += 1
                e["bytes_sent"] += ds
                e["bytes_received"] += dr
                e["last_access"] = t
                requests_total += 3
    return {
        "proxy_id": "proxy_week", "profile_id": profile, "session_start": now - 7 * 86400 + 60,
        "last_update": now - 60, "last_flush_timestamp": now - 60, "total_bytes_sent": sent_total,
        "total_bytes_received": received_total, "total_requests": requests_total,
        "bandwidth_history": bandwidth, "domains": domains, "domain_access_history": history, "unique_ips": [],
    }


def write(path, record):
    with open(path, "w") as f:
        json.dump(record, f, separators=(",", ":"))
