# Build stage: Debian bookworm with the project's own dependency script, which also builds the
# static libcurl and cpp-httplib of the release link from Debian's source packages.
FROM debian:bookworm AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/lean-deps.sh scripts/
# The Go-built test binaries (kube-apiserver, kubectl, etcd, helm) are not needed here.
RUN bash scripts/install-deps.sh release
COPY . .
RUN cmake --preset release -DENACTOR_BUILD_TESTS=OFF \
 && cmake --build --preset release -j "$(nproc)" --target rde-enactor

# Run stage: the binary links every library statically but the C library, so the image needs
# only glibc (in the base image) and the CA bundle that TLS verification reads
# (/etc/ssl/certs/ca-certificates.crt). Runs as a non-root user.
FROM debian:bookworm-slim
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ca-certificates \
 && rm -rf /var/lib/apt/lists/*
COPY --from=build /src/build/release/cmd/rde-enactor/rde-enactor /usr/local/bin/rde-enactor
USER 65532:65532
WORKDIR /work
ENTRYPOINT ["/usr/local/bin/rde-enactor"]
