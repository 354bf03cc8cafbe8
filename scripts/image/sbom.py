#!/usr/bin/env python3
"""Writes the SBOM of the controller's image (SPDX 2.3, JSON) from what rootfs.sh recorded.

Every file of the image is listed with its SHA-1 and SHA-256 and the package it came from:
a Debian package (by name, version and package URL) or the project's own. The Debian
packages linked statically into the binary (its "rde-enactor libraries:" line) are listed
as packages the binary links.

  sbom.py --rootfs DIR --files FILES.TSV --name N --version V --revision R --source URL
          --libraries LINE --created ISO8601 --image-id KEY --arch ARCH --distro DISTRO > sbom.spdx.json
"""
import argparse
import hashlib
import json
import os
import re
import sys


def digests(path):
    sha1, sha256 = hashlib.sha1(), hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            sha1.update(chunk)
            sha256.update(chunk)
    return [{"algorithm": "SHA1", "checksumValue": sha1.hexdigest()},
            {"algorithm": "SHA256", "checksumValue": sha256.hexdigest()}]


def spdx_id(text):
    return re.sub(r"[^A-Za-z0-9.-]", "-", text)


def deb_purl(name, version, arch, distro):
    quoted = version.replace("%", "%25").replace("+", "%2B").replace(":", "%3A").replace("~", "%7E")
    return f"pkg:deb/debian/{name}@{quoted}?arch={arch}&distro={distro}"


def main():
    p = argparse.ArgumentParser()
    for flag in ("rootfs", "files", "name", "version", "revision", "source", "libraries", "created", "image-id",
                 "arch", "distro"):
        p.add_argument("--" + flag, required=True)
    a = p.parse_args()

    project = "SPDXRef-Package-" + spdx_id(a.name)
    image = "SPDXRef-Image"
    packages = {
        image: {
            "SPDXID": image, "name": f"{a.name}-image", "versionInfo": a.version,
            "primaryPackagePurpose": "CONTAINER", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
            "comment": f"the container image {a.name}:{a.version}, built from revision {a.revision}",
        },
        project: {
            "SPDXID": project, "name": a.name, "versionInfo": a.version, "primaryPackagePurpose": "APPLICATION",
            "downloadLocation": a.source, "sourceInfo": f"revision {a.revision}", "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
        },
    }
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": image}]

    def debian_package(name, version, arch):
        ident = "SPDXRef-Package-deb-" + spdx_id(name)
        if ident not in packages:
            packages[ident] = {
                "SPDXID": ident, "name": name, "versionInfo": version, "supplier": "Organization: Debian",
                "downloadLocation": "NOASSERTION", "filesAnalyzed": False, "licenseConcluded": "NOASSERTION",
                "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
                "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                  "referenceLocator": deb_purl(name, version, arch, a.distro)}],
            }
        return ident

    files = []
    with open(a.files, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for n, (path, kind, origin, version, note) in enumerate(rows, 1):
        ident = f"SPDXRef-File-{n}"
        local = os.path.join(a.rootfs, path.lstrip("/"))
        # A link's target is absolute inside the image, so it is looked up below the rootfs.
        content = os.path.join(a.rootfs, os.readlink(local).lstrip("/")) if kind == "link" else local
        entry = {"SPDXID": ident, "fileName": "." + path, "checksums": digests(content),
                 "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"}
        if kind == "link":
            entry["comment"] = "a symbolic link " + note + "; the checksums are of its target"
        elif note:
            entry["comment"] = note
        if path == "/usr/local/bin/rde-enactor":
            entry["fileTypes"] = ["BINARY"]
        files.append(entry)
        relationships.append({"spdxElementId": image, "relationshipType": "CONTAINS", "relatedSpdxElement": ident})
        if origin == a.name:
            owner = project
        else:
            owner = debian_package(origin, version, "all" if origin == "ca-certificates" else a.arch)
        if note.startswith("made from"):
            relationships.append({"spdxElementId": ident, "relationshipType": "GENERATED_FROM", "relatedSpdxElement": owner})
        else:
            relationships.append({"spdxElementId": owner, "relationshipType": "CONTAINS", "relatedSpdxElement": ident})

    # What the binary links statically: "curl 7.88.1-10+deb12u15, libssl-dev 3.0.19-1~deb12u2, ...".
    for entry in filter(None, (e.strip() for e in a.libraries.split(","))):
        name, _, version = entry.partition(" ")
        # curl and cpp-httplib are built from their Debian source packages.
        source = name in ("curl", "cpp-httplib")
        ident = debian_package(name, version, "source" if source else a.arch)
        if source:
            packages[ident]["comment"] = "built from the Debian source package by scripts/lean-deps.sh"
        relationships.append({"spdxElementId": project, "relationshipType": "STATIC_LINK", "relatedSpdxElement": ident})

    doc = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{a.name}-image-{a.version}",
        "documentNamespace": f"{a.source.rstrip('/')}/spdx/{a.name}-image-{a.version}-{a.image_id}",
        "creationInfo": {"created": a.created, "creators": ["Tool: rde-enactor scripts/image/sbom.py"]},
        "packages": list(packages.values()), "files": files, "relationships": relationships,
    }
    json.dump(doc, sys.stdout, indent=1, sort_keys=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
