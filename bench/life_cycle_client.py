"""Clients of bench/life_cycle_churn.sh: network life-cycle requests to the service on one port.

  life_cycle_client.py warm-up PORT TOKEN CYCLES       create, start, stop and delete, one at a time
  life_cycle_client.py load PORT TOKEN NETWORKS CLIENTS SECONDS
                                                       the mixed load; prints the replies counted
  life_cycle_client.py stop-all PORT TOKEN NETWORKS    stops every network, waits until none runs
  life_cycle_client.py delete-all PORT TOKEN NETWORKS  deletes every network

Exits with status 1 when a reply is a fault (a 5xx, or a status the request never answers).
"""
import http.client
import json
import random
import sys
import threading
import time


class Client:
    def __init__(self, port):
        self.port = port
        self.conn = None

    def send(self, method, path, body=None):
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=180)
                data = None if body is None else json.dumps(body)
                headers = {} if body is None else {"Content-Type": "application/json"}
                self.conn.request(method, path, body=data, headers=headers)
                reply = self.conn.getresponse()
                text = reply.read()
                return reply.status, text
            except (ConnectionError, http.client.HTTPException):
                self.conn = None  # the server closed a kept connection: once more on a new one
                if attempt:
                    raise
        raise AssertionError("unreachable")


def name(token, i):
    return "ch%s_%d" % (token, i)


# What each request may answer; anything else is a fault.
ALLOWED = {
    "create": {200, 409},
    "start": {200, 404, 409},
    "stop": {200, 404, 409},
    "rename": {200, 404, 409},
    "delete": {200, 409},
    "list": {200},
    "describe": {200, 404},
}
WEIGHTS = [("start", 3), ("stop", 3), ("create", 2), ("delete", 1), ("rename", 1), ("list", 2), ("describe", 2)]


def request(client, what, net, other):
    if what == "create":
        return client.send("POST", "/trelnets", {"name": net})
    if what in ("start", "stop"):
        return client.send("POST", "/trelnets/" + net, {"action": what})
    if what == "rename":
        return client.send("PATCH", "/trelnets/" + net, {"name": other})
    if what == "delete":
        return client.send("DELETE", "/trelnets/" + net)
    if what == "list":
        return client.send("GET", "/trelnets")
    return client.send("GET", "/trelnets/" + net)


def expect(status, text, allowed, what):
    if status not in allowed:
        sys.exit("%s: %d %s" % (what, status, text[:200]))


def warm_up(port, token, cycles):
    client = Client(port)
    for i in range(cycles):
        net = name(token, 1000 + i)
        for what in ("create", "start", "stop"):
            status, text = request(client, what, net, None)
            expect(status, text, {200}, what)
        wait_stopped(client, [net])
        status, text = request(client, "delete", net, None)
        expect(status, text, {200}, "delete")


def load(port, token, networks, clients, seconds):
    names = [name(token, i) for i in range(networks)]
    ops = [what for what, weight in WEIGHTS for _ in range(weight)]
    counts, faults, lock = {}, [], threading.Lock()
    deadline = time.monotonic() + seconds

    def run(seed):
        rnd = random.Random(seed)
        client = Client(port)
        while time.monotonic() < deadline:
            what = rnd.choice(ops)
            status, text = request(client, what, rnd.choice(names), rnd.choice(names))
            with lock:
                counts[(what, status)] = counts.get((what, status), 0) + 1
                if status not in ALLOWED[what] and len(faults) < 10:
                    faults.append("%s %d %s" % (what, status, text[:200]))

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    total = sum(counts.values())
    print("%d requests (%.1f/s); by request and status:" % (total, total / seconds))
    for what, _ in WEIGHTS:
        statuses = sorted((status, n) for (w, status), n in counts.items() if w == what)
        print("  %-8s %s" % (what, ", ".join("%d: %d" % pair for pair in statuses)))
    print("faults: %d%s" % (sum(n for (w, s), n in counts.items() if s not in ALLOWED[w]),
                            "".join("\n  " + f for f in faults)))
    if faults:
        sys.exit(1)


def described(client):
    status, text = client.send("GET", "/trelnets")
    expect(status, text, {200}, "list")
    return json.loads(text)["trelnets"]


def wait_stopped(client, names, limit=300):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        busy = [e["name"] for e in described(client)
                if e["name"] in names and (e.get("running") or e.get("shutting_down"))]
        if not busy:
            return
        time.sleep(0.2)
    sys.exit("still running after %d s: %s" % (limit, busy))


def stop_all(port, token, networks):
    client = Client(port)
    names = [name(token, i) for i in range(networks)]
    stopped = 0
    for net in names:
        status, text = request(client, "stop", net, None)
        expect(status, text, ALLOWED["stop"], "stop")
        stopped += status == 200
    wait_stopped(client, names)
    print("at the end: %d stopped, then nothing running" % stopped)


def delete_all(port, token, networks):
    client = Client(port)
    for net in [name(token, i) for i in range(networks)]:
        status, text = request(client, "delete", net, None)
        expect(status, text, {200}, "delete")


def main():
    mode, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rest = [int(a) for a in sys.argv[4:]]
    {"warm-up": warm_up, "load": load, "stop-all": stop_all, "delete-all": delete_all}[mode](port, token, *rest)


if __name__ == "__main__":
    main()
