# Build stage: Debian bookworm with the project's own dependency script.
FROM debian:bookworm AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/install-deps.sh
RUN bash scripts/install-deps.sh
COPY . .
RUN cmake --preset release -DENACTOR_BUILD_TESTS=OFF \
 && cmake --build --preset release -j "$(nproc)" --target rde-enactor

# Run stage: the binary and its shared libraries only, as a non-root user.
FROM debian:bookworm-slim
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      ca-certificates libcurl4 libssl3 libyaml-cpp0.7 libre2-9 libfmt9 libpugixml1v5 libcpp-httplib0.11 \
 && rm -rf /var/lib/apt/lists/*
COPY --from=build /src/build/release/cmd/rde-enactor/rde-enactor /usr/local/bin/rde-enactor
USER 65532:65532
WORKDIR /work
ENTRYPOINT ["/usr/local/bin/rde-enactor"]
