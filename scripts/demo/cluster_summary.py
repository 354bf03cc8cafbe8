"""Prints what the demo left in kube-sim, as `kubectl get` and `kubectl describe` show it:
the demo namespace, its ConfigMaps and ServiceAccounts, app-config's data, the RDEEnactors
and the Events recorded for them. Reads the API directly, so the demo needs no kubectl."""
import datetime
import json
import sys
import urllib.request

base = sys.argv[1]


def get(path):
    with urllib.request.urlopen(base + path, timeout=10) as resp:
        return json.load(resp)


def age(obj):
    stamp = obj["metadata"].get("creationTimestamp")
    if not stamp:
        return "<unknown>"
    made = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    secs = int((datetime.datetime.now(datetime.timezone.utc) - made).total_seconds())
    return f"{secs}s" if secs < 120 else f"{secs // 60}m"


def table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("   ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())


ns = get("/api/v1/namespaces/demo")
table([["NAME", "STATUS", "AGE"], ["demo", ns.get("status", {}).get("phase", "Active"), age(ns)]])
print()
rows = [["NAME", "DATA", "AGE"]]
for kind, path in (("configmap", "configmaps"), ("serviceaccount", "serviceaccounts")):
    for o in get(f"/api/v1/namespaces/demo/{path}")["items"]:
        data = len(o.get("data") or {}) if kind == "configmap" else len(o.get("secrets") or [])
        rows.append([f"{kind}/{o['metadata']['name']}", data if kind == "configmap" else "", age(o)])
table(rows)
print()
print("   app-config data (created by #1, then server-side applied by #2):")
print("   " + json.dumps(get("/api/v1/namespaces/demo/configmaps/app-config").get("data"), separators=(",", ":")))
print()
print("== the RDEEnactor's state in the cluster (as kubectl get, and the Events of kubectl describe)")
rows = [["NAMESPACE", "NAME", "READY", "STATUS", "LAST SEQ", "AGE"]]
enactors = get("/apis/enactor.tolvane.com/v1alpha1/rdeenactors")["items"]
for o in enactors:
    st = o.get("status") or {}
    ready = next((c for c in st.get("conditions") or [] if c.get("type") == "Ready"), {})
    rows.append([o["metadata"]["namespace"], o["metadata"]["name"], ready.get("status", ""),
                 ready.get("message", ""), st.get("lastAppliedSequence", ""), age(o)])
table(rows)
for o in enactors:
    name, namespace = o["metadata"]["name"], o["metadata"]["namespace"]
    events = [e for e in get(f"/api/v1/namespaces/{namespace}/events")["items"]
              if e.get("involvedObject", {}).get("name") == name]
    print(f"Events of {namespace}/{name}:")
    rows = [["  Type", "Reason", "Count", "From", "Message"]]
    for e in events:
        rows.append(["  " + e.get("type", ""), e.get("reason", ""), e.get("count", 1),
                     (e.get("source") or {}).get("component", ""), e.get("message", "")])
    table(rows)
