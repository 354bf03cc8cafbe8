"""Prints the RDE's status.enactor as a person reads it at a glance."""
import json
import sys
import urllib.request

base, rde_id = sys.argv[1], sys.argv[2]
req = urllib.request.Request(base + "/cloudapi/1.0.0/sessions", method="POST",
                             headers={"Accept": "application/json;version=37.2",
                                      "Authorization": "Basic YWxpY2VAYWNtZTpkZW1vLXBhc3N3b3Jk"})
with urllib.request.urlopen(req) as resp:
    token = resp.headers["X-Tolvane-Aerie-Access-Token"]
req = urllib.request.Request(base + "/cloudapi/1.0.0/entities/" + rde_id,
                             headers={"Accept": "application/json;version=37.2", "Authorization": "Bearer " + token})
with urllib.request.urlopen(req) as resp:
    entity = json.load(resp)["entity"]
st = entity["status"]["enactor"]
print(f"status.enactor of {rde_id}")
print(f"  version              {st.get('version')}")
print(f"  lastAppliedSequence  {st.get('lastAppliedSequence')}   at {st.get('lastAppliedTimestamp')} (UTC)")
print("  operations (oldest first):")
for op in st.get("operations") or []:
    out = op["output"] if len(op["output"]) < 110 else op["output"][:107] + "..."
    print(f"    #{op['sequence']:<3} {op['verb']:<7} {op['valueType']:<11} {op['name']:<18} {out}")
print("  retry set:")
for e in st.get("retrySet") or []:
    print(f"    #{e['operation']['sequence']:<3} {e['operation']['name']:<18} failing since {e['createTimeStamp']} (UTC)")
if not st.get("retrySet"):
    print("    (empty)")
print("  errors:")
for e in st.get("errorSet") or []:
    detail = json.dumps(e.get("additionalDetails", {}).get("error", ""))
    print(f"    {e['name']:<22} {e.get('stratumResourceName', ''):<22} {detail[:90]}")
print("  events:")
for e in st.get("eventSet") or []:
    print(f"    {e['name']:<22} {e.get('stratumResourceName', '')}")
print(f"  other sections kept: status.trellis = {json.dumps(entity['status'].get('trellis'))}")
