# The controller's image for builders with a registry; scripts/image.sh builds the same image
# without one (buildah, from the machine's own packages), with its SBOM.
#   docker build --build-arg REVISION="$(git rev-parse HEAD)" -t rde-enactor:0.7.2 .

# Build stage: Debian bookworm with the project's own dependency script, which also builds the
# static libcurl and cpp-httplib of the release link from Debian's source packages.
FROM debian:bookworm AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/lean-deps.sh scripts/
# The Go-built test binaries (kube-apiserver, kubectl, etcd, helm) are not needed here.
RUN bash scripts/install-deps.sh release
COPY . .
# The binary links every library statically but the C library; scripts/image/rootfs.sh puts
# it beside the three files of libc6 it loads, the CA bundle of ca-certificates, the
# packages' copyright files and the user 65532, each checked against dpkg's MD5 sums.
RUN cmake --preset release -DENACTOR_BUILD_TESTS=OFF \
 && cmake --build --preset release -j "$(nproc)" --target rde-enactor \
 && ENACTOR_VERSION="$(sed -n 's/^project(rde_enactor VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)" \
    bash scripts/image/rootfs.sh build/release/cmd/rde-enactor/rde-enactor /image

# Run stage: nothing but that root file system. Runs as 65532 (non-root) and needs no
# writable path but its working directory (the Deployment mounts an emptyDir at /work).
FROM scratch
ARG VERSION=0.7.2
ARG REVISION=unknown
ARG SOURCE=https://tolvane.com/rde-enactor
LABEL org.opencontainers.image.title="rde-enactor" \
      org.opencontainers.image.description="Carries out the operations stored in a Runtime Defined Entity on a Stratum server against this cluster." \
      org.opencontainers.image.version="$VERSION" \
      org.opencontainers.image.revision="$REVISION" \
      org.opencontainers.image.source="$SOURCE"
COPY --from=build /image/rootfs /
USER 65532:65532
WORKDIR /work
EXPOSE 8081 8443
ENTRYPOINT ["/usr/local/bin/rde-enactor"]
