"""Decoders of the CPU session's own replies, written from the protocol
description: the thread data with its thread dumps (command 74), the method
statistics (72), a monitor's object tag (75) and the execution sites of
annotation nodes (79)."""

import frontend as fe

THREAD_STATES = {ord("?"): "runnable", ord("A"): "waiting", ord("@"): "blocked", ord("B"): "net-io"}
STATS_BUCKETS = 23
STATS_EXTREMES = 5


def parse_thread_infos_body(p):
    """The body of the thread-info command: the infos, the bookmarks, the
    pending descriptors."""
    threads = p.list_of(fe.parse_thread_info)
    bookmarks = [(p.long(), p.string()) for _ in range(p.int())]
    methods, classes = fe.parse_descriptors(p)
    return {"threads": threads, "bookmarks": bookmarks, "methods": methods, "classes": classes}


def parse_thread_dump(p):
    """One dump: time, state, frames (method, line) outermost first."""
    time, state = p.long(), p.int()
    frames = p.list_of(lambda q: (q.raw_id(), q.u16()))
    return {"time": time, "state": THREAD_STATES.get(state, state), "frames": frames}


def parse_thread_data(p):
    """Command 74: per thread with dumps its raw id and the dumps, byte 0;
    the clock, int 0, then the thread infos."""
    dumps = {}
    for thread, entries in p.list_of(lambda q: (q.raw_id(), q.list_of(parse_thread_dump))):
        dumps[thread] = entries
    out = {"dumps": dumps, "clock": p.long(), "zero": p.int()}
    out.update(parse_thread_infos_body(p))
    return out


def parse_method_stats(p):
    """The statistics of one method: int width (0: none), then per bucket
    the key and the runnable, waiting, blocked, net-I/O and total counts,
    then five (sum, minimum, maximum)."""
    width = p.int()
    if width == 0:
        return None
    buckets = []
    for _ in range(STATS_BUCKETS):
        key, *counts = [p.int() for _ in range(6)]
        buckets.append((key, counts))
    extremes = [(p.long(), p.int(), p.int()) for _ in range(STATS_EXTREMES)]
    return {"width": width, "buckets": buckets, "extremes": extremes}


def parse_all_method_stats(p):
    """Command 72: per method byte 1, its raw id and its statistics, byte 0,
    the pending descriptors."""
    stats = dict(p.list_of(lambda q: (q.raw_id(), parse_method_stats(q))))
    methods, classes = fe.parse_descriptors(p)
    return {"stats": stats, "methods": methods, "classes": classes}


def thread_data(client, take_dump):
    return client.request(74, fe.Buffer().byte(1 if take_dump else 0).bytes(), parse_thread_data)


def method_stats(client):
    return client.request(72, b"", parse_all_method_stats)


def monitor_object_tag(client, monitor_id):
    return client.request(75, fe.Buffer().int(monitor_id).bytes(), lambda p: p.long())


def execution_sites(client, prefixes, aggregation=0):
    """Command 79: int aggregation, an empty node selection, the prefixes;
    the reply: per site byte 1, the prefix and its view tree, byte 0, the
    pending descriptors."""
    b = fe.Buffer().int(aggregation).int(0).int(0).int(len(prefixes))
    for prefix in prefixes:
        b.string(prefix)

    def parse(p):
        sites = p.list_of(lambda q: (q.string(), fe.parse_view_tree(q, payloads=False)))
        fe.parse_descriptors(p)
        return sites
    return client.request(79, b.bytes(), parse)
