//go:build tools

// Package kubebins only names the commands that scripts/kube-bins.sh builds, so that
// `go mod tidy` keeps their dependencies.
package kubebins

import (
	_ "go.etcd.io/etcd/server/v3"
	_ "k8s.io/kubernetes/cmd/kube-apiserver"
	_ "k8s.io/kubernetes/cmd/kubectl"
)
