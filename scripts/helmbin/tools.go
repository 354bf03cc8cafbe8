//go:build tools

// Package helmbin only names the command that scripts/helm-bin.sh builds, so that
// `go mod tidy` keeps its dependencies.
package helmbin

import (
	_ "helm.sh/helm/v3/cmd/helm"
)
