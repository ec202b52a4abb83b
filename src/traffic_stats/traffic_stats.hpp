#pragma once
// Persisted traffic statistics: one compact JSON file per profile (or per
// proxy without a profile) in <cache_dir>/traffic_stats/<key>.json. The
// module in three pieces:
// - record.hpp: `TrafficStats` and the operations that fold counts into it;
// - json_form.hpp: its JSON text, written and read strictly;
// - store.hpp: its file (keys, load, save, the merge under the key's lock).
// The live tracker (live_tracker.hpp) counts in memory and flushes through
// the store.

#include "traffic_stats/json_form.hpp"
#include "traffic_stats/record.hpp"
#include "traffic_stats/store.hpp"
